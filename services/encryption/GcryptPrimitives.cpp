// The primitives over libgcrypt (1.10 or later): the Windows build's crypto
// library, also built on Linux so that the tests hold it against OpenSSL.

#include <gcrypt.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "services/encryption/Primitives.h"

namespace VEncryptor::detail {

namespace {

// libgcrypt writes its notes to the process's standard error, which belongs
// to the host (on Windows its entropy gatherer notes on every start that disk
// statistics are off). Only what precedes a failure is passed on.
void LogFailuresOnly(void*, int level, const char* format, va_list args) {
    if (level >= GCRY_LOG_ERROR && level != GCRY_LOG_DEBUG) std::vfprintf(stderr, format, args);
}

// libgcrypt must be initialised once per process before its first use. A
// host that uses libgcrypt itself may have done that already, with settings
// of its own, which are kept. Secure memory is left off: it would print
// warnings when unavailable and may drop privileges when set up, both the
// host's business; the library keeps its long-lived secrets in its own
// secret memory and wipes the rest. Its notes are silenced (LogFailuresOnly).
// Thread-safe (a function-local static).
bool Ready() noexcept {
    static const bool ready = [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
        gcry_set_log_handler(LogFailuresOnly, nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

int Algorithm(Digest digest) {
    switch (digest) {
        case Digest::kSha256: return GCRY_MD_SHA256;
        case Digest::kSha512: return GCRY_MD_SHA512;
        case Digest::kRipemd160: return GCRY_MD_RMD160;
    }
    return GCRY_MD_NONE;
}

struct CipherClose {
    void operator()(gcry_cipher_hd_t h) const noexcept { gcry_cipher_close(h); }
};
struct MdClose {
    void operator()(gcry_md_hd_t h) const noexcept { gcry_md_close(h); }
};
// libgcrypt wipes a handle's key and state when it is closed.
using CipherPtr = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherClose>;
using MdPtr = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, MdClose>;

CipherPtr OpenCipher(int mode) {
    gcry_cipher_hd_t h = nullptr;
    if (!Ready() || gcry_cipher_open(&h, GCRY_CIPHER_AES256, mode, 0) != 0) return nullptr;
    return CipherPtr(h);
}

MdPtr OpenMd(Digest digest, unsigned int flags) {
    gcry_md_hd_t h = nullptr;
    if (!Ready() || gcry_md_open(&h, Algorithm(digest), flags) != 0) return nullptr;
    return MdPtr(h);
}

// Writes `pieces` into `h` and copies its result (`size` bytes) to `out`.
bool Finish(gcry_md_hd_t h, Digest digest, std::span<const ByteView> pieces, unsigned char* out) {
    for (const ByteView& piece : pieces) {
        if (!piece.empty()) gcry_md_write(h, piece.data(), piece.size());
    }
    const unsigned char* result = gcry_md_read(h, Algorithm(digest));
    if (result == nullptr) return false;
    std::memcpy(out, result, DigestSize(digest));
    return true;
}

// libgcrypt encrypts in place when the input is null.
gcry_error_t Crypt(gcry_cipher_hd_t h, bool encrypt, const unsigned char* in, std::size_t size, unsigned char* out) {
    const unsigned char* from = in == out ? nullptr : in;
    return encrypt ? gcry_cipher_encrypt(h, out, size, from, from ? size : 0)
                   : gcry_cipher_decrypt(h, out, size, from, from ? size : 0);
}

class GcryptGcm final : public GcmCipher {
public:
    explicit GcryptGcm(CipherPtr h) : h_(std::move(h)) {}

    bool SetKey(const unsigned char* key) override {
        keyed_ = gcry_cipher_setkey(h_.get(), key, kKeySize) == 0;
        return keyed_;
    }

    bool Seal(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
              unsigned char* out, unsigned char* tag) override {
        return Start(nonce, aad) && Crypt(h_.get(), true, in, size, out) == 0 &&
               gcry_cipher_gettag(h_.get(), tag, kTagSize) == 0;
    }

    bool Open(const unsigned char* nonce, ByteView aad, const unsigned char* in, std::size_t size,
              const unsigned char* tag, unsigned char* out) override {
        // checktag compares in constant time.
        return Start(nonce, aad) && Crypt(h_.get(), false, in, size, out) == 0 &&
               gcry_cipher_checktag(h_.get(), tag, kTagSize) == 0;
    }

private:
    // A new message under the kept key.
    bool Start(const unsigned char* nonce, ByteView aad) {
        return keyed_ && gcry_cipher_reset(h_.get()) == 0 && gcry_cipher_setiv(h_.get(), nonce, kNonceSize) == 0 &&
               (aad.empty() || gcry_cipher_authenticate(h_.get(), aad.data(), aad.size()) == 0);
    }

    CipherPtr h_;
    bool keyed_ = false;
};

// gcry_md_reset of an HMAC handle returns it to the state right after its
// key, so the key is hashed into the pads only once.
class GcryptMac final : public Mac {
public:
    GcryptMac(MdPtr h, Digest digest) : h_(std::move(h)), digest_(digest) {}

    bool Compute(std::span<const ByteView> pieces, unsigned char* out) override {
        gcry_md_reset(h_.get());
        return Finish(h_.get(), digest_, pieces, out);
    }

private:
    MdPtr h_;
    Digest digest_;
};

// PBKDF2 (RFC 8018) over `mac`, the HMAC keyed with the password. Written
// here rather than taken from gcry_kdf_derive, which frees its working
// blocks (and so the derived key) without wiping them.
bool Pbkdf2WithMac(Mac& mac, std::size_t hashSize, ByteView salt, std::uint32_t iterations, unsigned char* out,
                   std::size_t size) {
    WipedBytes<kMaxDigestSize> u;
    WipedBytes<kMaxDigestSize> t;
    std::uint32_t block = 0;
    for (std::size_t done = 0; done < size;) {
        ++block;
        const unsigned char index[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
                                        static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        const ByteView first[] = {salt, ByteView(index, sizeof index)};
        if (!mac.Compute(first, u.data)) return false;
        std::memcpy(t.data, u.data, hashSize);
        for (std::uint32_t i = 1; i < iterations; ++i) {
            const ByteView previous[] = {ByteView(u.data, hashSize)};
            if (!mac.Compute(previous, u.data)) return false;
            for (std::size_t k = 0; k < hashSize; ++k) t.data[k] ^= u.data[k];
        }
        const std::size_t take = std::min(hashSize, size - done);
        std::memcpy(out + done, t.data, take);
        done += take;
    }
    return true;
}

class GcryptCrypto final : public CryptoPrimitives {
public:
    const char* Name() const noexcept override {
        struct Text {
            char data[48];
        };
        static const Text name = [] {
            Text text{};
            std::snprintf(text.data, sizeof text.data, "libgcrypt %s", Ready() ? gcry_check_version(nullptr) : "?");
            return text;
        }();
        return name.data;
    }

    bool Random(unsigned char* out, std::size_t size) const noexcept override {
        if (!Ready()) return false;
        // Never fails: libgcrypt ends the process when its generator cannot
        // be seeded rather than hand out weak bytes.
        gcry_randomize(out, size, GCRY_STRONG_RANDOM);
        return true;
    }

    bool Hash(Digest digest, std::span<const ByteView> pieces, unsigned char* out) const noexcept override {
        MdPtr h = OpenMd(digest, 0);
        return h && Finish(h.get(), digest, pieces, out);
    }

    bool Pbkdf2(Digest digest, ByteView password, ByteView salt, std::uint32_t iterations, unsigned char* out,
                std::size_t size) const noexcept override {
        std::unique_ptr<Mac> mac;
        const bool ok = iterations != 0 && iterations <= 0x7FFFFFFF && size <= 0x7FFFFFFF &&
                        (mac = NewMac(digest, password)) != nullptr &&
                        Pbkdf2WithMac(*mac, DigestSize(digest), salt, iterations, out, size);
        if (!ok) platform::Wipe(out, size);
        return ok;
    }

    bool Aes256Ctr(const unsigned char* key, const unsigned char* iv, const unsigned char* in, std::size_t size,
                   unsigned char* out) const noexcept override {
        CipherPtr h = OpenCipher(GCRY_CIPHER_MODE_CTR);
        return h && gcry_cipher_setkey(h.get(), key, GcmCipher::kKeySize) == 0 &&
               gcry_cipher_setctr(h.get(), iv, 16) == 0 && Crypt(h.get(), true, in, size, out) == 0;
    }

    std::unique_ptr<GcmCipher> NewGcm() const noexcept override {
        CipherPtr h = OpenCipher(GCRY_CIPHER_MODE_GCM);
        if (!h) return nullptr;
        return std::unique_ptr<GcmCipher>(new (std::nothrow) GcryptGcm(std::move(h)));
    }

    std::unique_ptr<Mac> NewMac(Digest digest, ByteView key) const noexcept override {
        MdPtr h = OpenMd(digest, GCRY_MD_FLAG_HMAC);
        if (!h || gcry_md_setkey(h.get(), key.data(), key.size()) != 0) return nullptr;
        return std::unique_ptr<Mac>(new (std::nothrow) GcryptMac(std::move(h), digest));
    }
};

}  // namespace

const CryptoPrimitives& GcryptPrimitives() noexcept {
    static const GcryptCrypto primitives;
    return primitives;
}

}  // namespace VEncryptor::detail
