#pragma once

// AES-256-GCM with 96-bit nonces and 128-bit tags over one cipher object of
// the crypto primitives. Internal to the library.

#include <cstddef>
#include <memory>

#include "services/encryption/Primitives.h"

namespace VEncryptor::detail {

class AesGcm256 {
public:
    static constexpr std::size_t kKeySize = GcmCipher::kKeySize;
    static constexpr std::size_t kNonceSize = GcmCipher::kNonceSize;
    static constexpr std::size_t kTagSize = GcmCipher::kTagSize;

    // Null when AES-256-GCM is not available. The object has no key until
    // SetKey succeeds. `crypto` must live as long as the object.
    static std::unique_ptr<AesGcm256> Create(const CryptoPrimitives& crypto = Crypto());

    AesGcm256(const AesGcm256&) = delete;
    AesGcm256& operator=(const AesGcm256&) = delete;
    ~AesGcm256() = default;  // the cipher wipes its key schedule

    // Sets the 32-byte key for the operations that follow.
    bool SetKey(const unsigned char* key) { return cipher_->SetKey(key); }

    // Encrypts `size` bytes of `in` into `out` (the same size; `out` may be
    // `in`) and writes the tag to `tag`.
    bool Seal(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size, unsigned char* out,
              unsigned char* tag) {
        return cipher_->Seal(nonce, aad, in, size, out, tag);
    }

    // Decrypts `size` bytes of `in` into `out` and checks `tag`. On false the
    // `size` bytes of `out` are wiped: no unauthenticated plaintext remains.
    bool Open(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
              const unsigned char* tag, unsigned char* out);

private:
    explicit AesGcm256(std::unique_ptr<GcmCipher> cipher) : cipher_(std::move(cipher)) {}

    std::unique_ptr<GcmCipher> cipher_;
};

}  // namespace VEncryptor::detail
