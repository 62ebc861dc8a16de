#pragma once

// The legacy RIPEMD-160 text scheme. Internal to the library; the tests use
// the explicit-salt entry point for known answers.
//
// Text (hex digits, written upper case, read in either case):
//
//   version (8 digits: 00000000 or 00000001) | salt (16) | C | T (20)
//
//   pw            = UTF-16LE code units of the password
//   prk (20)      = PBKDF2-HMAC-RIPEMD160(pw, salt, 10000 for version 0,
//                                          100000 for version 1)
//   kEnc | kMac   = HKDF-Expand-RIPEMD160(prk, "legacy-rmd160" | v, 64)
//   C             = AES-256-CTR(kEnc, IV 0) of the UTF-16LE plaintext
//   T             = HMAC-RIPEMD160(kMac, v | salt | C)
//
// where v is the version as 4 bytes, big-endian.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "services/VEncryptor.h"
#include "services/encryption/Primitives.h"

namespace VEncryptor::detail {

class LegacyScheme final : public EncryptorDecryptor {
public:
    static constexpr std::size_t kSaltSize = 16;
    static constexpr std::size_t kTagSize = 20;

    // Null when `password` is null or cannot be encoded as UTF-16, or when
    // RIPEMD-160, HMAC or AES-256-CTR are not available.
    static std::unique_ptr<LegacyScheme> Create(const wchar_t* password);

    ~LegacyScheme() override;

    VBase::ReturnWString DecryptText(const wchar_t* text) override;
    VBase::ReturnWString EncryptText(const wchar_t* plaintext, EncryptionVersion version) override;

    // EncryptText with the given salt (kSaltSize bytes) instead of a random one.
    VBase::ReturnWString EncryptTextWithSalt(const wchar_t* plaintext, EncryptionVersion version,
                                             const unsigned char* salt);

private:
    static constexpr std::size_t kKeysSize = 64;

    explicit LegacyScheme(std::vector<unsigned char> password) : password_(std::move(password)) {}

    // kEnc | kMac for a version and salt.
    bool DeriveKeys(std::uint32_t version, const unsigned char* salt, unsigned char* keys) const;

    std::vector<unsigned char> password_;
};

}  // namespace VEncryptor::detail
