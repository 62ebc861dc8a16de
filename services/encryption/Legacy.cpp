/*
 * Carries out the legacy RIPEMD-160 text scheme. Create encodes the password as UTF-16LE and keeps
 * it until the destructor wipes it. Encryption and decryption both call DeriveKeys, which runs
 * PBKDF2 and then HKDF-Expand to get 64 bytes. The first 32 bytes key AES-256-CTR and the last 32
 * key the RIPEMD-160 HMAC tag. EncryptText draws a random salt and hands it to
 * EncryptTextWithSalt. DecryptText checks the tag before it decrypts anything.
 */
#include "services/encryption/Legacy.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "services/TextCodec.h"
#include "services/encryption/Errors.h"
#include "services/HexDigits.h"
#include "services/SecretMemory.h"
#include "services/encryption/Hkdf.h"

namespace VEncryptor::detail {

namespace {

using VBase::detail::HexDigitValue;
using VBase::detail::kUpperHexDigits;

constexpr std::size_t kVersionDigits = 8;
constexpr std::size_t kRipemdSize = 20;
constexpr std::size_t kKeySize = 32;
constexpr char kInfoLabel[] = "legacy-rmd160";

// Any nonzero version gets 100000. Both callers reject versions above
// ENCRYPTION_VERSION_RIPEMD160_1 before they get here.
std::uint32_t Iterations(std::uint32_t version) { return version == 0 ? 10000 : 100000; }

// Big-endian: version 1 gives 00 00 00 01.
void VersionBytes(std::uint32_t version, unsigned char* out) {
    out[0] = static_cast<unsigned char>(version >> 24);
    out[1] = static_cast<unsigned char>(version >> 16);
    out[2] = static_cast<unsigned char>(version >> 8);
    out[3] = static_cast<unsigned char>(version);
}

// AES-256-CTR with a zero IV; encryption and decryption are the same.
bool Ctr(const unsigned char* key, const unsigned char* in, std::size_t size, unsigned char* out) {
    // The counter block is fixed, so the keystream depends only on kEnc.
    const unsigned char iv[16] = {};
    return Crypto().Aes256Ctr(key, iv, in, size, out);
}

bool ComputeTag(const unsigned char* macKey, const unsigned char* version, const unsigned char* salt,
                ByteView ciphertext, unsigned char* tag) {
    auto hmac = Hmac::Create(Hmac::Digest::kRipemd160, ByteView(macKey, kKeySize));
    // The tag buffers are kTagSize bytes, so a HMAC of any other size is refused.
    if (!hmac || hmac->Size() != LegacyScheme::kTagSize) return false;
    const std::array<ByteView, 3> pieces = {
        ByteView(version, 4),
        ByteView(salt, LegacyScheme::kSaltSize),
        ciphertext,
    };
    return hmac->Compute(pieces, tag);
}

void AppendHex(std::wstring& text, const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kUpperHexDigits[data[i] >> 4]);
        text.push_back(kUpperHexDigits[data[i] & 0xF]);
    }
}

}  // namespace

std::unique_ptr<LegacyScheme> LegacyScheme::Create(const wchar_t* password) {
    // A crypto library without RIPEMD-160 cannot serve the scheme at all.
    if (password == nullptr || !Crypto().NewMac(Digest::kRipemd160, ByteView())) return nullptr;
    const std::wstring_view text(password);
    std::vector<unsigned char> bytes;
    // Room for the worst case up front: a reallocation would leave a copy of
    // the password in freed memory.
    bytes.reserve(4 * text.size());
    if (!VText::WideToUtf16Le(text, bytes) || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        // Partly encoded password bytes are wiped before the vector is freed.
        platform::Wipe(bytes.data(), bytes.size());
        return nullptr;
    }
    return std::unique_ptr<LegacyScheme>(new LegacyScheme(std::move(bytes)));
}

LegacyScheme::~LegacyScheme() { platform::Wipe(password_.data(), password_.size()); }

bool LegacyScheme::DeriveKeys(std::uint32_t version, const unsigned char* salt, unsigned char* keys) const {
    WipedBytes<kRipemdSize> prk;
    // prk is 20 bytes, one RIPEMD-160 output.
    if (!Crypto().Pbkdf2(Digest::kRipemd160, password_, ByteView(salt, kSaltSize), Iterations(version), prk.data,
                         prk.size())) {
        return false;
    }
    auto hmac = Hmac::Create(Hmac::Digest::kRipemd160, ByteView(prk.data, prk.size()));
    if (!hmac) return false;
    unsigned char versionBytes[4];
    VersionBytes(version, versionBytes);
    const std::array<ByteView, 2> info = {
        ByteView(reinterpret_cast<const unsigned char*>(kInfoLabel), sizeof kInfoLabel - 1),
        ByteView(versionBytes, 4),
    };
    // Gives 64 bytes: 32 for kEnc, then 32 for kMac.
    return HkdfExpand(*hmac, info, keys, kKeysSize);
}

VBase::ReturnWString LegacyScheme::DecryptText(const wchar_t* text) {
    if (text == nullptr) ThrowBadDecryption(kCorruptedData);
    const std::wstring_view view(text);
    // That is 8 + 2 × (16 + 20) = 80 digits, so an empty ciphertext is accepted. After the
    // version, the digits must come in pairs.
    constexpr std::size_t kMinDigits = kVersionDigits + 2 * (kSaltSize + kTagSize);
    if (view.size() < kMinDigits || (view.size() - kVersionDigits) % 2 != 0) ThrowBadDecryption(kCorruptedData);
    // Every character is checked here, so the decoding loops below need no checks of their own.
    for (wchar_t c : view) {
        if (HexDigitValue(c) < 0) ThrowBadDecryption(kCorruptedData);
    }
    std::uint32_t version = 0;
    for (std::size_t i = 0; i < kVersionDigits; ++i) version = version << 4 | HexDigitValue(view[i]);
    // Unknown versions are refused before any costly key derivation.
    if (version > ENCRYPTION_VERSION_RIPEMD160_1) ThrowBadDecryption(kCorruptedData);

    std::vector<unsigned char> bytes((view.size() - kVersionDigits) / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t at = kVersionDigits + 2 * i;
        bytes[i] = static_cast<unsigned char>(HexDigitValue(view[at]) << 4 | HexDigitValue(view[at + 1]));
    }
    const unsigned char* salt = bytes.data();
    // The length check above keeps this size from going below zero.
    const ByteView ciphertext(bytes.data() + kSaltSize, bytes.size() - kSaltSize - kTagSize);
    const unsigned char* tag = bytes.data() + bytes.size() - kTagSize;
    // UTF-16 text is a whole number of 2-byte code units.
    if (ciphertext.size() % 2 != 0) ThrowBadDecryption(kCorruptedData);

    WipedBytes<kKeysSize> keys;
    unsigned char versionBytes[4];
    VersionBytes(version, versionBytes);
    unsigned char expected[kTagSize];
    // A failed derivation and a tag mismatch give the same error, so the caller cannot tell them
    // apart. No plaintext is produced until the tag matches.
    if (!DeriveKeys(version, salt, keys.data) ||
        !ComputeTag(keys.data + kKeySize, versionBytes, salt, ciphertext, expected) ||
        !VSecret::Equal(expected, tag, kTagSize)) {
        ThrowBadDecryption(kDataDecryptionFailed);
    }
    // The plaintext's UTF-16 bytes are wiped when this buffer goes out of scope.
    SecretBuffer plain(ciphertext.size());
    if (!Ctr(keys.data, ciphertext.data(), ciphertext.size(), plain.data())) ThrowBadDecryption(kDataDecryptionFailed);
    std::wstring out;
    VText::Utf16LeToWide(plain.data(), plain.size(), out);
    return VBase::ReturnWString(std::move(out));
}

VBase::ReturnWString LegacyScheme::EncryptText(const wchar_t* plaintext, EncryptionVersion version) {
    unsigned char salt[kSaltSize];
    // A fresh salt for each call, so each text gets its own keys.
    if (!Crypto().Random(salt, sizeof salt)) ThrowBadEncryption(kEncryptionFailed);
    return EncryptTextWithSalt(plaintext, version, salt);
}

VBase::ReturnWString LegacyScheme::EncryptTextWithSalt(const wchar_t* plaintext, EncryptionVersion version,
                                                       const unsigned char* salt) {
    if (plaintext == nullptr || version > ENCRYPTION_VERSION_RIPEMD160_1) ThrowBadEncryption(kEncryptionFailed);
    const std::wstring_view text(plaintext);
    std::vector<unsigned char> plain;
    // Room for the worst case up front, so growing the vector leaves no copy of the plaintext in
    // freed memory.
    plain.reserve(4 * text.size());
    // Wipes the UTF-16 plaintext on every way out.
    struct Wipe {
        std::vector<unsigned char>& bytes;
        ~Wipe() { platform::Wipe(bytes.data(), bytes.size()); }
    } wipe{plain};
    if (!VText::WideToUtf16Le(text, plain)) ThrowBadEncryption(kEncryptionFailed);

    WipedBytes<kKeysSize> keys;
    // CTR keeps the length, so the ciphertext is as long as the UTF-16 plaintext.
    std::vector<unsigned char> ciphertext(plain.size());
    unsigned char versionBytes[4];
    VersionBytes(version, versionBytes);
    unsigned char tag[kTagSize];
    if (!DeriveKeys(version, salt, keys.data) || !Ctr(keys.data, plain.data(), plain.size(), ciphertext.data()) ||
        !ComputeTag(keys.data + kKeySize, versionBytes, salt, ciphertext, tag)) {
        ThrowBadEncryption(kEncryptionFailed);
    }
    std::wstring out;
    // An exact size. For example, "ab" is 4 UTF-16 bytes, giving 8 + 2 × (16 + 4 + 20) = 88
    // digits.
    out.reserve(kVersionDigits + 2 * (kSaltSize + ciphertext.size() + kTagSize));
    // The version as 8 upper-case hex digits, most significant first.
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kUpperHexDigits[(version >> shift) & 0xF]);
    AppendHex(out, salt, kSaltSize);
    AppendHex(out, ciphertext.data(), ciphertext.size());
    AppendHex(out, tag, kTagSize);
    return VBase::ReturnWString(std::move(out));
}

}  // namespace VEncryptor::detail

namespace VEncryptor {

EncryptorDecryptor* CreateRIPEMD160EncryptorDecryptor(const wchar_t* password) {
    // The caller owns the result. It is null when Create fails.
    return detail::LegacyScheme::Create(password).release();
}

}  // namespace VEncryptor
