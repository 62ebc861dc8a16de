#include "services/encryption/OpenSsl.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

namespace VEncryptor::detail {

namespace {

// An HMAC context over `digest`. HMAC cannot duplicate a context that has no
// key, so it gets one that is never used.
EVP_MAC_CTX* NewHmacPrototype(EVP_MAC* hmac, const char* digest) {
    if (hmac == nullptr) return nullptr;
    MacCtxPtr ctx(EVP_MAC_CTX_new(hmac));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    const unsigned char unusedKey[1] = {0};
    if (!ctx || EVP_MAC_init(ctx.get(), unusedKey, sizeof unusedKey, params) != 1) return nullptr;
    return ctx.release();
}

}  // namespace

const Algorithms& GetAlgorithms() {
    // Fetched once: a fetch takes the provider store's lock and a lookup,
    // which would otherwise be paid by every encryptor that a key-manager
    // operation makes. The objects are never freed (no destructor runs at
    // unload); a failed fetch must not leave errors in the caller's queue.
    static const Algorithms algorithms = [] {
        ERR_set_mark();
        Algorithms a{};
        a.aes256Gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        a.aes256Ctr = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
        a.ripemd160 = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        a.hmacSha512 = NewHmacPrototype(hmac, "SHA512");
        a.hmacRipemd160 = NewHmacPrototype(hmac, "RIPEMD160");
        EVP_MAC_free(hmac);  // the contexts hold their own references
        ERR_pop_to_mark();
        return a;
    }();
    return algorithms;
}

}  // namespace VEncryptor::detail
