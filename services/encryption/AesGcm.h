#pragma once

// AES-256-GCM with 96-bit nonces and 128-bit tags over one OpenSSL context.
// Internal to the library.

#include <cstddef>
#include <memory>

#include "services/encryption/OpenSsl.h"

namespace VEncryptor::detail {

class AesGcm256 {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;

    // Null when AES-256-GCM is not available. The object has no key until
    // SetKey succeeds.
    static std::unique_ptr<AesGcm256> Create();

    AesGcm256(const AesGcm256&) = delete;
    AesGcm256& operator=(const AesGcm256&) = delete;
    ~AesGcm256() = default;  // the context wipes its key schedule

    // Sets the 32-byte key for the operations that follow.
    bool SetKey(const unsigned char* key);

    // Encrypts `size` bytes of `in` into `out` (the same size; `out` may be
    // `in`) and writes the tag to `tag`.
    bool Seal(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size, unsigned char* out,
              unsigned char* tag);

    // Decrypts `size` bytes of `in` into `out` and checks `tag`. On false the
    // `size` bytes of `out` are wiped: no unauthenticated plaintext remains.
    bool Open(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
              const unsigned char* tag, unsigned char* out);

private:
    explicit AesGcm256(CipherCtxPtr ctx) : ctx_(std::move(ctx)) {}

    bool Run(bool encrypt, const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
             unsigned char* out);

    CipherCtxPtr ctx_;
    bool keyed_ = false;
};

}  // namespace VEncryptor::detail
