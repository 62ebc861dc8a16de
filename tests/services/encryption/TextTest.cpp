// Hex texts and the legacy RIPEMD-160 text scheme.

#include <gtest/gtest.h>

#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "services/VEncryptor.h"
#include "services/encryption/Legacy.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Expected message text for input that cannot be parsed: bad length, a non-hex digit, a marker or
// version that is not accepted, or null. kTamperedData below is the text expected instead when the
// input parses but fails the authenticity check, as with a wrong password or a changed digit.
const wchar_t kCorrupted[] = L"Corrupted data.";
const wchar_t kTamperedData[] =
    L"Decryption failed. Either the encrypted data may have been modified or the decryption key is different from "
    L"the encryption key.";

// Runs `action`, which must throw ExceptionImpl<BadDecryptionException> with
// domain unknown, id -1 and `text`.
template <class F>
void ExpectBadDecryption(F action, const wchar_t* text) {
    // If `action` returns normally a non-fatal failure is recorded. An exception of any other type
    // is not caught here, so gtest reports it as an error.
    try {
        action();
        ADD_FAILURE() << "no exception";
    } catch (const VBase::ExceptionImpl<VEncryptor::BadDecryptionException>& e) {
        EXPECT_EQ(e.GetDomain(), VBase::MESSAGE_DOMAIN_UNKNOWN);
        EXPECT_EQ(e.GetID(), -1);
        EXPECT_EQ(e.GetText(), text);
    }
}

// ---------------------------------------------------------------------------
// Hex texts

std::unique_ptr<VDataType::Binary> MakeBinary(const Bytes& bytes) {
    // Takes ownership of the object CreateBinary returns, so each test frees it even when an
    // assertion returns early.
    return std::unique_ptr<VDataType::Binary>(VDataType::CreateBinary(bytes.data(), bytes.size(), nullptr));
}

// Expected layout: the 8-digit marker 00000002, then the signature as 8 digits (0x1234ABCD gives
// "1234ABCD"), then two digits per byte. The third argument false drops both marker and signature.
// The fourth argument selects lower case, for the signature as well as the data.
TEST(HexText, EncodesMarkerSignatureAndData) {
    const auto data = MakeBinary({0xAB, 0x01, 0xFF, 0x00});
    EXPECT_EQ(VEncryptor::HexEncodeWithSignature(*data, 0x1234ABCDu, true, false).str(), L"000000021234ABCDAB01FF00");
    // The marker stays 00000002 whatever the caller's signature is.
    EXPECT_EQ(VEncryptor::HexEncodeWithSignature(*data, 1, true, false).str(), L"0000000200000001AB01FF00");
    EXPECT_EQ(VEncryptor::HexEncodeWithSignature(*data, 0xFFFFFFFFu, true, true).str(), L"00000002ffffffffab01ff00");
    EXPECT_EQ(VEncryptor::HexEncodeWithSignature(*data, 5, false, false).str(), L"AB01FF00");
    const auto empty = MakeBinary({});
    // Empty data still yields the full 16-digit header and nothing after it.
    EXPECT_EQ(VEncryptor::HexEncodeWithSignature(*empty, 0, true, false).str(), L"0000000200000000");
}

// All 256 byte values are used, so every digit pair is decoded in both upper and lower case.
TEST(HexText, DecodesWhatWasEncodedInEitherCase) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    const auto data = MakeBinary(all);
    for (bool lower : {false, true}) {
        const auto text = VEncryptor::HexEncodeWithSignature(*data, 0xDEADBEEFu, true, lower);
        std::unique_ptr<VDataType::Binary> back(VEncryptor::HexDecodeWithSignature(text.c_str(), true));
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(Bytes(back->GetData(), back->GetData() + back->GetSize()) == all);
    }
    // Exactly 16 digits decode to an empty binary. The signature value itself is not compared with
    // anything, so abcdef01 is accepted.
    std::unique_ptr<VDataType::Binary> empty(VEncryptor::HexDecodeWithSignature(L"00000002abcdef01", true));
    EXPECT_EQ(empty->GetSize(), 0u);
    // Mixed-case digits in both the signature and the data are accepted: "aB" decodes to 0xAB.
    std::unique_ptr<VDataType::Binary> mixed(VEncryptor::HexDecodeWithSignature(L"00000002aBcDeF01aB", true));
    ASSERT_EQ(mixed->GetSize(), 1u);
    EXPECT_EQ(mixed->GetData()[0], 0xAB);
    // Without the signature flag the whole text is data: "0aFf" gives 0x0A, 0xFF.
    std::unique_ptr<VDataType::Binary> bare(VEncryptor::HexDecodeWithSignature(L"0aFf", false));
    ASSERT_EQ(bare->GetSize(), 2u);
    EXPECT_EQ(bare->GetData()[1], 0xFF);
}

TEST(HexText, MalformedTextsAreCorruptedData) {
    const struct {
        const char* why;
        const wchar_t* text;
        bool withSignature;
    } cases[] = {
        {"null", nullptr, true},
        {"empty", L"", true},
        {"fewer than 16 digits", L"000000020000000", true},
        {"odd length", L"0000000200000000A", true},
        {"odd length after the signature", L"0000000200000000ABC", true},
        {"non-hex digit in the data", L"0000000200000000AG", true},
        {"non-hex digit in the signature", L"00000002000x0000AB", true},
        {"space", L"0000000200000000 A", true},
        {"legacy marker 0", L"0000000000000000AB", true},
        {"legacy marker 1", L"0000000100000000AB", true},
        {"marker 3", L"0000000300000000AB", true},
        {"marker FFFFFFFF", L"FFFFFFFF00000000AB", true},
        {"marker 00000020", L"00000020000000000A", true},
        // U+0130 has the low eight bits of '0': only real hex digits count.
        {"wide character with a digit's low byte", L"0000000200000000\u0130A", true},
        {"odd data without signature", L"ABC", false},
        {"non-hex data without signature", L"ZZ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The result is deleted in case the decoder returns instead of throwing, so a missing
        // exception does not also leak.
        ExpectBadDecryption([&] { delete VEncryptor::HexDecodeWithSignature(c.text, c.withSignature); }, kCorrupted);
    }
}

// ---------------------------------------------------------------------------
// Legacy RIPEMD-160 texts

using LegacyPtr = std::unique_ptr<VEncryptor::EncryptorDecryptor>;

// Returns null when the password cannot be used, for example null or a code point above U+10FFFF.
LegacyPtr MakeLegacy(const wchar_t* password) {
    return LegacyPtr(VEncryptor::CreateRIPEMD160EncryptorDecryptor(password));
}

// Layout: the 8-digit version 00000000, a 16-byte salt 00..0F (32 digits), a ciphertext C of 12
// bytes ("secret" as six UTF-16 code units), then a 20-byte tag T. That is 104 digits in all; C is
// digits 40 to 63 and T is digits 64 to 103.
const wchar_t kKnownText[] =
    L"00000000000102030405060708090A0B0C0D0E0FAADDD248C9FA02D635ED2122FABF360573D5FEE59848B4F2182D98F7C4069E15";

TEST(LegacyText, HighestVersionIsOne) { EXPECT_EQ(VEncryptor::GetHighestVersionRIPEMD160(), 1u); }

TEST(LegacyText, KnownAnswer) {
    // A null scheme means the hash is unavailable. The fixed salt makes the output deterministic,
    // so it can be compared digit for digit with kKnownText.
    auto scheme = VEncryptor::detail::LegacyScheme::Create(L"password");
    ASSERT_NE(scheme, nullptr) << "RIPEMD-160 is not available from the default provider";
    unsigned char salt[16];
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(scheme->EncryptTextWithSalt(L"secret", VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0, salt).str(), kKnownText);

    auto legacy = MakeLegacy(L"password");
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->DecryptText(kKnownText).str(), L"secret");
    // Digits of either case are read.
    std::wstring lower = kKnownText;
    // Every digit is lowered, including the version and the salt.
    for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    EXPECT_EQ(legacy->DecryptText(lower.c_str()).str(), L"secret");
}

// Both versions round-trip, with texts that hold characters above U+FFFF
// (surrogate pairs in UTF-16LE), a lone surrogate, and nothing at all.
TEST(LegacyText, RoundTripsBothVersionsAndEveryCharacterRange) {
    // The password itself holds a non-ASCII letter and a character above U+FFFF, so password
    // encoding is exercised too.
    auto legacy = MakeLegacy(L"p\u00e4ss \U0001F511");
    ASSERT_NE(legacy, nullptr);
    const std::wstring texts[] = {
        L"",
        L"a",
        L"caf\u00e9 \u20ac \U0001F600 \U00010000 \U0010FFFF",
        std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x",
    };
    for (auto version : {VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0, VEncryptor::ENCRYPTION_VERSION_RIPEMD160_1}) {
        for (const auto& text : texts) {
            SCOPED_TRACE(testing::Message() << "version " << version << " length " << text.size());
            const auto sealed = legacy->EncryptText(text.c_str(), version);
            // The first 8 digits carry the version number: version 0 gives "00000000" and version
            // 1 gives "00000001".
            EXPECT_EQ(sealed.str().substr(0, 8), version == 0 ? L"00000000" : L"00000001");
            EXPECT_EQ(legacy->DecryptText(sealed.c_str()).str(), text);
        }
    }
    // A character above U+FFFF takes two UTF-16 code units: 8 + 2*(16+4+20).
    EXPECT_EQ(legacy->EncryptText(L"\U0001F600", VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0).size(), 88u);
}

TEST(LegacyText, WrongPasswordFlippedDigitAndRelabelledVersionFail) {
    auto legacy = MakeLegacy(L"password");
    // A password differing only in the case of one letter, or an empty password, parses fine and
    // fails only the authenticity check.
    ExpectBadDecryption([&] { MakeLegacy(L"Password")->DecryptText(kKnownText); }, kTamperedData);
    ExpectBadDecryption([&] { MakeLegacy(L"")->DecryptText(kKnownText); }, kTamperedData);

    const std::wstring known = kKnownText;
    // One digit changed in the salt, in C and in T.
    for (std::size_t at : {std::size_t{8}, std::size_t{39}, std::size_t{40}, std::size_t{51}, known.size() - 1}) {
        SCOPED_TRACE(at);
        std::wstring bad = known;
        // A '0' becomes '1' and anything else becomes '0', so the digit always changes.
        bad[at] = bad[at] == L'0' ? L'1' : L'0';
        ExpectBadDecryption([&] { legacy->DecryptText(bad.c_str()); }, kTamperedData);
    }
    std::wstring relabelled = known;
    // Digit 7 turns version 0 into version 1. The text is still well-formed, yet it fails with
    // kTamperedData rather than kCorrupted.
    relabelled[7] = L'1';
    ExpectBadDecryption([&] { legacy->DecryptText(relabelled.c_str()); }, kTamperedData);
}

TEST(LegacyText, MalformedTextsAreCorruptedData) {
    auto legacy = MakeLegacy(L"password");
    const std::wstring known = kKnownText;
    // 36 bytes is salt plus tag. One byte fewer (8 + 70 = 78 digits) cannot hold even an empty
    // ciphertext.
    const std::wstring tooShort = known.substr(0, 8 + 2 * 36 - 2);
    const std::wstring oddLength = known + L"0";
    // Inserting "00" at the start of C makes it 13 bytes, which is not a whole number of UTF-16
    // code units.
    const std::wstring oddCiphertext = known.substr(0, 40) + L"00" + known.substr(40);
    std::wstring nonHex = known;
    nonHex[20] = L'g';
    std::wstring version2 = known;
    version2[7] = L'2';
    std::wstring versionHigh = known;
    // A leading '8' makes the version 0x80000000.
    versionHigh[0] = L'8';
    const struct {
        const char* why;
        const wchar_t* text;
    } cases[] = {
        {"null", nullptr},
        {"empty", L""},
        {"shorter than salt and tag", tooShort.c_str()},
        {"odd length", oddLength.c_str()},
        {"ciphertext of an odd byte count", oddCiphertext.c_str()},
        {"non-hex digit", nonHex.c_str()},
        {"version 2", version2.c_str()},
        {"version 0x80000000", versionHigh.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ExpectBadDecryption([&] { legacy->DecryptText(c.text); }, kCorrupted);
    }
}

TEST(LegacyText, RefusesWhatCannotBeEncoded) {
    // A null password yields no object at all rather than an object that fails later.
    EXPECT_EQ(MakeLegacy(nullptr), nullptr);
    auto legacy = MakeLegacy(L"password");
    // `if constexpr` keeps the 0x110000 value out of code compiled for a 16-bit wchar_t.
    if constexpr (sizeof(wchar_t) > 2) {  // a 16-bit wchar_t holds no value beyond U+10FFFF
        const wchar_t beyond[] = {L'a', static_cast<wchar_t>(0x110000), 0};
        EXPECT_EQ(MakeLegacy(beyond), nullptr);
        EXPECT_THROW(legacy->EncryptText(beyond, VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0),
                     VBase::ExceptionImpl<VEncryptor::BadEncryptionException>);
    }
    EXPECT_THROW(legacy->EncryptText(nullptr, VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0),
                 VBase::ExceptionImpl<VEncryptor::BadEncryptionException>);
    // Version 2 is refused when sealing, just as it is when opening.
    EXPECT_THROW(legacy->EncryptText(L"x", static_cast<VEncryptor::EncryptionVersion>(2)),
                 VBase::ExceptionImpl<VEncryptor::BadEncryptionException>);
}

// The exceptions are messages: hosts catch them as VBase::Message.
TEST(EncryptionExceptions, AreCaughtAsMessages) {
    try {
        // Catching by the base type VBase::Message shows the exception derives from it. The
        // dynamic_cast then confirms it is still a BadDecryptionException.
        delete VEncryptor::HexDecodeWithSignature(L"x", true);
        FAIL();
    } catch (const VBase::Message& m) {
        EXPECT_EQ(m.GetText(), kCorrupted);
        EXPECT_NE(dynamic_cast<const VEncryptor::BadDecryptionException*>(&m), nullptr);
    }
}

}  // namespace
