#include "services/encryption/OpenSsl.h"

#include <openssl/err.h>

namespace VEncryptor::detail {

const Algorithms& GetAlgorithms() {
    // Fetched once: a fetch takes the provider store's lock and a lookup,
    // which would otherwise be paid by every encryptor that a key-manager
    // operation makes. The objects are never freed (no destructor runs at
    // unload); a failed fetch must not leave errors in the caller's queue.
    static const Algorithms algorithms = [] {
        ERR_set_mark();
        Algorithms a{};
        a.aes256Gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        // Checked here once rather than on every new context.
        if (a.aes256Gcm != nullptr && EVP_CIPHER_get_iv_length(a.aes256Gcm) != 12) {
            EVP_CIPHER_free(a.aes256Gcm);
            a.aes256Gcm = nullptr;
        }
        a.aes256Ctr = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
        a.sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
        a.ripemd160 = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
        ERR_pop_to_mark();
        return a;
    }();
    return algorithms;
}

}  // namespace VEncryptor::detail
