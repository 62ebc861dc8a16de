// The primitives over OpenSSL's libcrypto (3.0.7 or later).

// PBKDF2-HMAC-SHA256 runs on SHA-256's block function (Pbkdf2Sha256 below),
// which OpenSSL 3 still exports but marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "services/encryption/Primitives.h"

namespace VEncryptor::detail {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// EVP calls take an int length; larger inputs go in pieces of whole blocks.
constexpr std::size_t kMaxPiece = static_cast<std::size_t>(INT_MAX) & ~static_cast<std::size_t>(15);

// The largest block size of the digests used here (SHA-512).
constexpr std::size_t kMaxBlockSize = 128;

// The algorithm objects of the default library context, fetched on first use
// and kept for the life of the process. A member is null when the providers
// loaded do not offer that algorithm (RIPEMD-160 is the one that can be
// missing).
struct Algorithms {
    // Null also when the provider's AES-256-GCM does not take the 12-byte
    // nonces used here by default.
    EVP_CIPHER* aes256Gcm;
    EVP_CIPHER* aes256Ctr;
    EVP_MD* sha256;
    EVP_MD* sha512;
    EVP_MD* ripemd160;
    // Whether SHA-256 comes from OpenSSL's default provider, whose code the
    // block function below runs; a host that configured another provider
    // (a FIPS module) gets its derivations from that provider.
    bool sha256Default;

    const EVP_MD* Md(Digest digest) const {
        switch (digest) {
            case Digest::kSha256: return sha256;
            case Digest::kSha512: return sha512;
            case Digest::kRipemd160: return ripemd160;
        }
        return nullptr;
    }
};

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
        a.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        a.sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
        a.ripemd160 = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
        const OSSL_PROVIDER* sha256Provider = a.sha256 ? EVP_MD_get0_provider(a.sha256) : nullptr;
        a.sha256Default = sha256Provider && std::strcmp(OSSL_PROVIDER_get0_name(sha256Provider), "default") == 0;
        ERR_pop_to_mark();
        return a;
    }();
    return algorithms;
}

// Feeds `size` bytes through EVP_CipherUpdate in int-sized pieces; `out` null
// for additional data.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t size, unsigned char* out) {
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(kMaxPiece, size - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &written, in + done, static_cast<int>(n)) != 1 ||
            (out != nullptr && written != static_cast<int>(n))) {
            return false;
        }
        done += n;
    }
    return true;
}

class OpenSslGcm final : public GcmCipher {
public:
    explicit OpenSslGcm(CipherCtxPtr ctx) : ctx_(std::move(ctx)) {}
    // The context wipes its key schedule when it is freed.

    bool SetKey(const unsigned char* key) override {
        keyed_ = EVP_CipherInit_ex2(ctx_.get(), nullptr, key, nullptr, 1, nullptr) == 1;
        return keyed_;
    }

    bool Seal(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
              unsigned char* out, unsigned char* tag) override {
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

    bool Open(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
              const unsigned char* tag, unsigned char* out) override {
        if (!Run(false, nonce, aad, in, size, out)) return false;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<unsigned char*>(tag), kTagSize),
            OSSL_PARAM_construct_end(),
        };
        unsigned char tail[16];
        int written = 0;
        // Final compares the tag in constant time.
        return EVP_CIPHER_CTX_set_params(ctx_.get(), params) == 1 &&
               EVP_CipherFinal_ex(ctx_.get(), tail, &written) == 1 && written == 0;
    }

private:
    bool Run(bool encrypt, const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
             unsigned char* out) {
        // The key schedule stays; only the nonce and the direction change.
        return keyed_ && EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce, encrypt ? 1 : 0, nullptr) == 1 &&
               CipherUpdate(ctx_.get(), aad.data(), aad.size(), nullptr) && CipherUpdate(ctx_.get(), in, size, out);
    }

    CipherCtxPtr ctx_;
    bool keyed_ = false;
};

// A digest context that has absorbed one block: the block key XOR `pad`.
MdCtxPtr PadState(const EVP_MD* md, const unsigned char* blockKey, std::size_t blockSize, unsigned char pad) {
    WipedBytes<kMaxBlockSize> block;
    for (std::size_t i = 0; i < blockSize; ++i) block.data[i] = blockKey[i] ^ pad;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), block.data, blockSize) != 1) {
        return nullptr;
    }
    return ctx;
}

// The digest states after the key's inner and outer pad blocks are computed
// once, so every Compute resumes from them (two context copies) instead of
// hashing the pads again. The key lives only inside those contexts, which
// wipe their state when they are freed.
class OpenSslMac final : public Mac {
public:
    OpenSslMac(MdCtxPtr inner, MdCtxPtr outer, MdCtxPtr work, std::size_t size)
        : inner_(std::move(inner)), outer_(std::move(outer)), work_(std::move(work)), size_(size) {}

    bool Compute(std::span<const ByteView> pieces, unsigned char* out) override {
        if (EVP_MD_CTX_copy_ex(work_.get(), inner_.get()) != 1) return false;
        for (const ByteView& piece : pieces) {
            if (!piece.empty() && EVP_DigestUpdate(work_.get(), piece.data(), piece.size()) != 1) return false;
        }
        WipedBytes<EVP_MAX_MD_SIZE> innerHash;
        unsigned int length = 0;
        return EVP_DigestFinal_ex(work_.get(), innerHash.data, &length) == 1 && length == size_ &&
               EVP_MD_CTX_copy_ex(work_.get(), outer_.get()) == 1 &&
               EVP_DigestUpdate(work_.get(), innerHash.data, size_) == 1 &&
               EVP_DigestFinal_ex(work_.get(), out, &length) == 1 && length == size_;
    }

private:
    MdCtxPtr inner_;  // after the block key ^ 0x36..
    MdCtxPtr outer_;  // after the block key ^ 0x5c..
    MdCtxPtr work_;
    std::size_t size_;
};

#if !defined(OPENSSL_NO_DEPRECATED_3_0)
// PBKDF2 (RFC 8018) with HMAC-SHA256, computed on SHA-256's block function.
// From the second iteration on, each HMAC is two block operations on a
// fixed-layout block (the previous 32-byte result, then SHA-256's padding for
// a 96-byte message), resumed from the pad states, so an iteration costs two
// compressions and no EVP calls: PKCS5_PBKDF2_HMAC spends more than as much
// again on context copies and finalisation. The master key's derivation is
// most of Initialize. Every state that depends on the password is wiped.
class Pbkdf2Sha256 {
public:
    explicit Pbkdf2Sha256(ByteView password) {
        WipedBytes<SHA256_CBLOCK> key;
        std::memset(key.data, 0, sizeof key.data);
        // RFC 2104: a key longer than a block is replaced by its hash.
        if (password.size() > SHA256_CBLOCK) {
            SHA256_Init(&work_);
            SHA256_Update(&work_, password.data(), password.size());
            SHA256_Final(key.data, &work_);
        } else if (!password.empty()) {
            std::memcpy(key.data, password.data(), password.size());
        }
        PadState(key.data, 0x36, inner_);
        PadState(key.data, 0x5c, outer_);
    }
    Pbkdf2Sha256(const Pbkdf2Sha256&) = delete;
    Pbkdf2Sha256& operator=(const Pbkdf2Sha256&) = delete;
    ~Pbkdf2Sha256() {
        OPENSSL_cleanse(&inner_, sizeof inner_);
        OPENSSL_cleanse(&outer_, sizeof outer_);
        OPENSSL_cleanse(&work_, sizeof work_);
    }

    void Derive(ByteView salt, std::uint32_t iterations, unsigned char* out, std::size_t size) {
        // u: the last HMAC result followed by the padding of a 96-byte
        // message (one pad block and 32 bytes), as one block.
        WipedBytes<SHA256_CBLOCK> u;
        std::memset(u.data, 0, sizeof u.data);
        u.data[SHA256_DIGEST_LENGTH] = 0x80;
        StoreBigEndian((SHA256_CBLOCK + SHA256_DIGEST_LENGTH) * 8, u.data + SHA256_CBLOCK - 4);
        WipedBytes<SHA256_DIGEST_LENGTH> t;
        std::uint32_t index = 0;
        for (std::size_t done = 0; done < size;) {
            unsigned char indexBytes[4];
            StoreBigEndian(++index, indexBytes);
            work_ = inner_;
            SHA256_Update(&work_, salt.data(), salt.size());
            SHA256_Update(&work_, indexBytes, sizeof indexBytes);
            SHA256_Final(u.data, &work_);
            work_ = outer_;
            SHA256_Update(&work_, u.data, SHA256_DIGEST_LENGTH);
            SHA256_Final(u.data, &work_);
            std::memcpy(t.data, u.data, SHA256_DIGEST_LENGTH);
            for (std::uint32_t i = 1; i < iterations; ++i) {
                Block(inner_, u.data);
                Block(outer_, u.data);
                for (std::size_t k = 0; k < SHA256_DIGEST_LENGTH; ++k) t.data[k] ^= u.data[k];
            }
            const std::size_t take = std::min<std::size_t>(SHA256_DIGEST_LENGTH, size - done);
            std::memcpy(out + done, t.data, take);
            done += take;
        }
    }

private:
    static void StoreBigEndian(std::uint32_t value, unsigned char* out) {
        out[0] = static_cast<unsigned char>(value >> 24);
        out[1] = static_cast<unsigned char>(value >> 16);
        out[2] = static_cast<unsigned char>(value >> 8);
        out[3] = static_cast<unsigned char>(value);
    }
    static void PadState(const unsigned char* key, unsigned char pad, SHA256_CTX& state) {
        WipedBytes<SHA256_CBLOCK> block;
        for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) block.data[i] = key[i] ^ pad;
        SHA256_Init(&state);
        SHA256_Update(&state, block.data, SHA256_CBLOCK);
    }
    // Replaces the first 32 bytes of `block` with the digest of the message
    // that `from` has absorbed followed by `block`.
    void Block(const SHA256_CTX& from, unsigned char* block) {
        work_ = from;
        SHA256_Transform(&work_, block);
        for (int k = 0; k < 8; ++k) StoreBigEndian(work_.h[k], block + 4 * k);
    }

    SHA256_CTX inner_;
    SHA256_CTX outer_;
    SHA256_CTX work_;
};
#endif

class OpenSslCrypto final : public CryptoPrimitives {
public:
    const char* Name() const noexcept override { return OpenSSL_version(OPENSSL_VERSION); }

    bool Random(unsigned char* out, std::size_t size) const noexcept override {
        for (std::size_t done = 0; done < size;) {
            const std::size_t n = std::min(kMaxPiece, size - done);
            if (RAND_bytes(out + done, static_cast<int>(n)) != 1) return false;
            done += n;
        }
        return true;
    }

    bool Hash(Digest digest, std::span<const ByteView> pieces, unsigned char* out) const noexcept override {
        const EVP_MD* md = GetAlgorithms().Md(digest);
        MdCtxPtr ctx(EVP_MD_CTX_new());
        if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return false;
        for (const ByteView& piece : pieces) {
            if (!piece.empty() && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return false;
        }
        unsigned int length = 0;
        return EVP_DigestFinal_ex(ctx.get(), out, &length) == 1 && length == DigestSize(digest);
    }

    bool Pbkdf2(Digest digest, ByteView password, ByteView salt, std::uint32_t iterations, unsigned char* out,
                std::size_t size) const noexcept override {
        static const char kEmpty = 0;
        const EVP_MD* md = GetAlgorithms().Md(digest);
#if !defined(OPENSSL_NO_DEPRECATED_3_0)
        if (digest == Digest::kSha256 && GetAlgorithms().sha256Default && iterations != 0 && iterations <= INT_MAX &&
            size <= INT_MAX) {
            Pbkdf2Sha256(password).Derive(salt, iterations, out, size);
            return true;
        }
#endif
        const bool ok = md != nullptr && password.size() <= INT_MAX && salt.size() <= INT_MAX &&
                        iterations != 0 && iterations <= INT_MAX && size <= INT_MAX &&
                        PKCS5_PBKDF2_HMAC(password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data()),
                                          static_cast<int>(password.size()), salt.data(),
                                          static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                                          static_cast<int>(size), out) == 1;
        if (!ok && size != 0) OPENSSL_cleanse(out, size);
        return ok;
    }

    bool Aes256Ctr(const unsigned char* key, const unsigned char* iv, const unsigned char* in, std::size_t size,
                   unsigned char* out) const noexcept override {
        const EVP_CIPHER* cipher = GetAlgorithms().aes256Ctr;
        CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        if (cipher == nullptr || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key, iv, nullptr) != 1 ||
            !CipherUpdate(ctx.get(), in, size, out)) {
            return false;
        }
        unsigned char tail[16];
        int written = 0;
        return EVP_EncryptFinal_ex(ctx.get(), tail, &written) == 1 && written == 0;
    }

    std::unique_ptr<GcmCipher> NewGcm() const noexcept override {
        EVP_CIPHER* cipher = GetAlgorithms().aes256Gcm;
        if (cipher == nullptr) return nullptr;
        CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        // Select the cipher now so that SetKey and every message only pass a
        // key or a nonce; GetAlgorithms has checked that the default nonce
        // length is the 12 bytes used here.
        if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, 1, nullptr) != 1) return nullptr;
        return std::unique_ptr<GcmCipher>(new (std::nothrow) OpenSslGcm(std::move(ctx)));
    }

    std::unique_ptr<Mac> NewMac(Digest digest, ByteView key) const noexcept override {
        const EVP_MD* md = GetAlgorithms().Md(digest);
        if (md == nullptr) return nullptr;
        const int blockSize = EVP_MD_get_block_size(md);
        const int size = EVP_MD_get_size(md);
        if (blockSize <= 0 || static_cast<std::size_t>(blockSize) > kMaxBlockSize || size <= 0 || size > blockSize) {
            return nullptr;
        }
        // RFC 2104: a key longer than a block is replaced by its hash; the
        // block key is the key followed by zeros.
        WipedBytes<kMaxBlockSize> blockKey;
        std::memset(blockKey.data, 0, sizeof blockKey.data);
        if (key.size() > static_cast<std::size_t>(blockSize)) {
            unsigned int length = 0;
            if (EVP_Digest(key.data(), key.size(), blockKey.data, &length, md, nullptr) != 1) return nullptr;
        } else if (!key.empty()) {
            std::memcpy(blockKey.data, key.data(), key.size());
        }
        MdCtxPtr inner = PadState(md, blockKey.data, static_cast<std::size_t>(blockSize), 0x36);
        MdCtxPtr outer = PadState(md, blockKey.data, static_cast<std::size_t>(blockSize), 0x5c);
        MdCtxPtr work(EVP_MD_CTX_new());
        if (!inner || !outer || !work) return nullptr;
        return std::unique_ptr<Mac>(new (std::nothrow) OpenSslMac(std::move(inner), std::move(outer), std::move(work),
                                                                  static_cast<std::size_t>(size)));
    }
};

}  // namespace

const CryptoPrimitives& OpenSslPrimitives() noexcept {
    static const OpenSslCrypto primitives;
    return primitives;
}

}  // namespace VEncryptor::detail
