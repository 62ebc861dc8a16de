/*
 * Builds AesGcm256 over a cipher from the crypto primitives and makes Open leave no plaintext
 * behind when authentication fails.
 */
#include "services/encryption/AesGcm.h"

namespace VEncryptor::detail {

std::unique_ptr<AesGcm256> AesGcm256::Create(const CryptoPrimitives& crypto) {
    auto cipher = crypto.NewGcm();
    if (!cipher) return nullptr;
    return std::unique_ptr<AesGcm256>(new AesGcm256(std::move(cipher)));
}

bool AesGcm256::Open(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
                     const unsigned char* tag, unsigned char* out) {
    const bool ok = cipher_->Open(nonce, aad, in, size, tag, out);
    // The whole output is wiped on false, whatever the cipher wrote into it.
    if (!ok) platform::Wipe(out, size);
    return ok;
}

}  // namespace VEncryptor::detail
