#include "services/encryption/AesGcm.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

namespace VEncryptor::detail {

namespace {

// EVP update calls take an int length; larger inputs go in pieces.
constexpr std::size_t kMaxPiece = static_cast<std::size_t>(INT_MAX) & ~static_cast<std::size_t>(15);

}  // namespace

std::unique_ptr<AesGcm256> AesGcm256::Create() {
    EVP_CIPHER* cipher = GetAlgorithms().aes256Gcm;
    if (cipher == nullptr) return nullptr;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    // Select the cipher now so that SetKey and every chunk only pass a key or
    // a nonce; GetAlgorithms has checked that the default nonce length is the
    // 12 bytes used here.
    if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, 1, nullptr) != 1) return nullptr;
    return std::unique_ptr<AesGcm256>(new AesGcm256(std::move(ctx)));
}

bool AesGcm256::SetKey(const unsigned char* key) {
    keyed_ = EVP_CipherInit_ex2(ctx_.get(), nullptr, key, nullptr, 1, nullptr) == 1;
    return keyed_;
}

bool AesGcm256::Run(bool encrypt, const unsigned char* nonce, ByteView aad, const unsigned char* in,
                    std::size_t size, unsigned char* out) {
    if (!keyed_) return false;
    // The key schedule stays; only the nonce and the direction change.
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce, encrypt ? 1 : 0, nullptr) != 1) return false;
    int written = 0;
    for (std::size_t done = 0; done < aad.size();) {
        const std::size_t n = std::min(kMaxPiece, aad.size() - done);
        if (EVP_CipherUpdate(ctx_.get(), nullptr, &written, aad.data() + done, static_cast<int>(n)) != 1) return false;
        done += n;
    }
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(kMaxPiece, size - done);
        if (EVP_CipherUpdate(ctx_.get(), out + done, &written, in + done, static_cast<int>(n)) != 1 ||
            written != static_cast<int>(n)) {
            return false;
        }
        done += n;
    }
    return true;
}

bool AesGcm256::Seal(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
                     unsigned char* out, unsigned char* tag) {
    if (!Run(true, nonce, aad, in, size, out)) return false;
    unsigned char tail[16];
    int written = 0;
    if (EVP_CipherFinal_ex(ctx_.get(), tail, &written) != 1 || written != 0) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
        OSSL_PARAM_construct_end(),
    };
    return EVP_CIPHER_CTX_get_params(ctx_.get(), params) == 1;
}

bool AesGcm256::Open(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
                     const unsigned char* tag, unsigned char* out) {
    bool ok = Run(false, nonce, aad, in, size, out);
    if (ok) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<unsigned char*>(tag), kTagSize),
            OSSL_PARAM_construct_end(),
        };
        unsigned char tail[16];
        int written = 0;
        // Final compares the tag in constant time.
        ok = EVP_CIPHER_CTX_set_params(ctx_.get(), params) == 1 &&
             EVP_CipherFinal_ex(ctx_.get(), tail, &written) == 1 && written == 0;
    }
    if (!ok && size != 0) OPENSSL_cleanse(out, size);
    return ok;
}

}  // namespace VEncryptor::detail
