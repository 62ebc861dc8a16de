#pragma once

// OpenSSL plumbing shared by the encryption service: owning holders for the
// OpenSSL objects it uses, the algorithms it fetches, and holders that wipe
// secret bytes. Internal to the library.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

namespace VEncryptor::detail {

using ByteView = std::span<const unsigned char>;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The algorithm objects of the default library context, fetched on first use
// and kept for the life of the process. A member is null when the providers
// loaded do not offer that algorithm (RIPEMD-160 is the one that can be
// missing). Safe to call from any thread.
struct Algorithms {
    // Null also when the provider's AES-256-GCM does not take the 12-byte
    // nonces used here by default.
    EVP_CIPHER* aes256Gcm;
    EVP_CIPHER* aes256Ctr;
    EVP_MD* sha512;
    EVP_MD* ripemd160;
};
const Algorithms& GetAlgorithms();

// N secret bytes that are wiped when the holder goes out of scope.
template <std::size_t N>
struct WipedBytes {
    unsigned char data[N];
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { OPENSSL_cleanse(data, N); }
    static constexpr std::size_t size() { return N; }
};

// A heap buffer for secret bytes, wiped before it is freed. Throws
// std::bad_alloc when memory is short.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t size)
        : data_(static_cast<unsigned char*>(std::malloc(size ? size : 1))), size_(size) {
        if (data_ == nullptr) throw std::bad_alloc();
    }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() {
        OPENSSL_cleanse(data_, size_);
        std::free(data_);
    }
    unsigned char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    unsigned char* data_;
    std::size_t size_;
};

}  // namespace VEncryptor::detail
