#pragma once

// The cryptographic primitives of the library: the one interface through
// which every layer reaches a crypto library. Two implementations give the
// same bytes for the same inputs: OpenSSL (OpenSslPrimitives.cpp, the default
// on Linux) and libgcrypt (GcryptPrimitives.cpp, the Windows build's; it
// builds on Linux too). CMake's VTKM_CRYPTO chooses the one the library uses,
// which Crypto() returns; a build may hold both, so that tests can hold one
// against the other. No type of either library appears here.
//
// Every function and object reports failure as false or null, never by
// throwing. An implementation object is shared by all threads; a GcmCipher or
// Mac is used by one thread at a time. Objects that hold a key wipe it when
// they are destroyed. Internal to the library.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "platform/Memory.h"

namespace VEncryptor::detail {

using ByteView = std::span<const unsigned char>;

enum class Digest { kSha256, kSha512, kRipemd160 };

// Output size of `digest` in bytes: 32, 64 or 20.
std::size_t DigestSize(Digest digest) noexcept;

// The largest DigestSize.
inline constexpr std::size_t kMaxDigestSize = 64;

// AES-256-GCM with 96-bit nonces and 128-bit tags. Has no key until SetKey
// succeeds; the key schedule is kept across messages.
class GcmCipher {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;

    GcmCipher() = default;
    GcmCipher(const GcmCipher&) = delete;
    GcmCipher& operator=(const GcmCipher&) = delete;
    virtual ~GcmCipher() = default;

    // Sets the 32-byte key for the messages that follow.
    virtual bool SetKey(const unsigned char* key) = 0;
    // One message: encrypts `size` bytes of `in` into `out` (the same size;
    // `out` may be `in`) and writes the tag to `tag`.
    virtual bool Seal(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
                      unsigned char* out, unsigned char* tag) = 0;
    // One message: decrypts `size` bytes of `in` into `out` and checks `tag`
    // in constant time. On false `out` holds unauthenticated bytes, which the
    // caller must wipe.
    virtual bool Open(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
                      const unsigned char* tag, unsigned char* out) = 0;
};

// HMAC over one digest with a key set once (RFC 2104).
class Mac {
public:
    Mac() = default;
    Mac(const Mac&) = delete;
    Mac& operator=(const Mac&) = delete;
    virtual ~Mac() = default;

    // HMAC of the concatenation of `pieces` into `out` (DigestSize bytes).
    virtual bool Compute(std::span<const ByteView> pieces, unsigned char* out) = 0;
};

class CryptoPrimitives {
public:
    CryptoPrimitives() = default;
    CryptoPrimitives(const CryptoPrimitives&) = delete;
    CryptoPrimitives& operator=(const CryptoPrimitives&) = delete;

    // The library and its version, e.g. "OpenSSL 3.0.11 19 Sep 2023".
    virtual const char* Name() const noexcept = 0;

    // `size` bytes from the library's cryptographically strong generator:
    // the only source of key material and salts.
    virtual bool Random(unsigned char* out, std::size_t size) const noexcept = 0;

    // The digest of the concatenation of `pieces` into `out`.
    virtual bool Hash(Digest digest, std::span<const ByteView> pieces, unsigned char* out) const noexcept = 0;

    // PBKDF2 (RFC 8018) with HMAC over `digest`: `size` bytes into `out`.
    // Iterations and sizes must fit in 31 bits. On false `out` is wiped.
    virtual bool Pbkdf2(Digest digest, ByteView password, ByteView salt, std::uint32_t iterations,
                        unsigned char* out, std::size_t size) const noexcept = 0;

    // AES-256-CTR of `size` bytes from `in` into `out` (`out` may be `in`),
    // the 16-byte `iv` being the first counter block, incremented as one
    // 128-bit big-endian number. Encryption and decryption are the same.
    virtual bool Aes256Ctr(const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                           std::size_t size, unsigned char* out) const noexcept = 0;

    // A new AES-256-GCM object; null when the library cannot make one.
    virtual std::unique_ptr<GcmCipher> NewGcm() const noexcept = 0;

    // A new HMAC keyed with `key`; null when the digest is not available
    // (OpenSSL without RIPEMD-160 in its default provider) or the library fails.
    virtual std::unique_ptr<Mac> NewMac(Digest digest, ByteView key) const noexcept = 0;

protected:
    ~CryptoPrimitives() = default;  // the implementations live as long as the process
};

// The implementation that the library uses (VTKM_CRYPTO).
const CryptoPrimitives& Crypto() noexcept;

// The implementations by name. Each is defined only in a build that holds
// it: OpenSslPrimitives() where OpenSSL is linked, GcryptPrimitives() where
// libgcrypt is.
const CryptoPrimitives& OpenSslPrimitives() noexcept;
const CryptoPrimitives& GcryptPrimitives() noexcept;

// N secret bytes that are wiped when the holder goes out of scope.
template <std::size_t N>
struct WipedBytes {
    unsigned char data[N];
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { platform::Wipe(data, N); }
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
        platform::Wipe(data_, size_);
        std::free(data_);
    }
    unsigned char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    unsigned char* data_;
    std::size_t size_;
};

}  // namespace VEncryptor::detail
