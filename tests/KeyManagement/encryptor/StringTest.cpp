// Strings: round trips through another encryptor and another key manager,
// the UTF-16LE bytes under the ciphertext, the routing of texts by their
// signature, and the legacy scheme.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EncryptorTestSupport.h"

namespace {

using namespace enc_test;
using KeyManager::EncryptorWrapperImpl;

class EncryptorStrings : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        store = new KeyStore();
        second = store->Open().release();
        first = store->Encryptor(store->key()).release();
        other = KeyStore::Encryptor(second, store->key()).release();
    }
    static void TearDownTestSuite() {
        delete other;
        delete first;
        second->Release();
        delete store;
    }

    // The hex text of `plaintext` bytes encrypted under the store's key, as
    // a writer on another platform would make it.
    static std::wstring ForeignText(const std::string& plaintext) {
        const std::vector<unsigned char> ciphertext = EncryptWithKey(store->KeyBytes(store->key()), plaintext);
        BinaryPtr wrapped(VDataType::CreateBinary(ciphertext.data(), ciphertext.size(), nullptr));
        return VEncryptor::HexEncodeWithSignature(*wrapped, 0, true, false).str();
    }

    static KeyStore* store;
    static KeyManager::KeyManager* second;
    static KeyManager::EncryptorWrapper* first;  // on the first key manager
    static KeyManager::EncryptorWrapper* other;  // on the second key manager
};
KeyStore* EncryptorStrings::store = nullptr;
KeyManager::KeyManager* EncryptorStrings::second = nullptr;
KeyManager::EncryptorWrapper* EncryptorStrings::first = nullptr;
KeyManager::EncryptorWrapper* EncryptorStrings::other = nullptr;

std::wstring LongText() {
    std::wstring text;
    for (int i = 0; text.size() < 100000; ++i) {
        text += L"line " + std::to_wstring(i) + L": \u00e9\u65e5\U0001F600 ";
    }
    return text;
}

TEST_F(EncryptorStrings, RoundTripsThroughAnotherEncryptorAndKeyManager) {
    const std::vector<std::wstring> texts = {
        L"",
        L"plain ASCII text",
        L"Gr\u00fc\u00dfe \u2013 \u65e5\u672c\u8a9e",
        L"A\U0001F600z\U00010000\U0010FFFF",      // above U+FFFF: surrogate pairs on the wire
        std::wstring(1, wchar_t(0xD800)) + L"x",  // a lone surrogate is kept as its code unit
        LongText(),
    };
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(testing::Message() << "length " << text.size());
        const std::wstring encrypted = first->EncryptString(text.c_str(), 0xDEADBEEF).str();
        EXPECT_EQ(encrypted.substr(0, 16), L"00000002DEADBEEF");
        EXPECT_EQ(first->DecryptString(encrypted.c_str()).str(), text);
        EXPECT_EQ(other->DecryptString(encrypted.c_str()).str(), text);
        // A fresh salt every time: the same text never gives the same hex text.
        EXPECT_NE(first->EncryptString(text.c_str(), 0xDEADBEEF).str(), encrypted);
    }
}

TEST_F(EncryptorStrings, EncryptsTheUtf16LeCodeUnits) {
    const std::wstring encrypted = first->EncryptString(L"A\U0001F600\u00e9", 42).str();
    ASSERT_EQ(encrypted.substr(0, 16), L"000000020000002A");
    const std::vector<unsigned char> ciphertext =
        vtkm_test::FromHex(std::string(encrypted.begin() + 16, encrypted.end()));
    const auto plain = DecryptWithKey(store->KeyBytes(store->key()), ciphertext.data(), ciphertext.size());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(vtkm_test::ToHex(reinterpret_cast<const unsigned char*>(plain->data()), plain->size()),
              "41003dd800dee900");
}

TEST_F(EncryptorStrings, DecodesUtf16LeWrittenElsewhere) {
    const struct {
        const char* name;
        std::string bytes;
        std::wstring expected;
    } cases[] = {
        {"empty", std::string(), L""},
        {"surrogate pair joined", std::string("\x41\x00\x3d\xd8\x00\xde", 6), L"A\U0001F600"},
        {"lone surrogate kept", std::string("\x00\xd8\x41\x00", 4), std::wstring(1, wchar_t(0xD800)) + L"A"},
        {"odd last byte dropped", std::string("\x41\x00\x42", 3), L"A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(other->DecryptString(ForeignText(c.bytes).c_str()).str(), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Signatures.

struct SignatureCase {
    const char* name;
    std::wstring text;
    std::int32_t signature;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class ParseTextSignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(ParseTextSignatureTest, ReadsTheFirstEightCharacters) {
    EXPECT_EQ(EncryptorWrapperImpl::ParseTextSignature(GetParam().text.c_str()), GetParam().signature);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseTextSignatureTest,
                         ::testing::ValuesIn(std::vector<SignatureCase>{
                             {"Empty", L"", -3},
                             {"EightDigitsOnly", L"00000001", -3},
                             {"ZeroAndMore", L"00000000A", 0},
                             {"OneAndMore", L"000000011", 1},
                             {"Two", L"00000002DEADBEEF00", 2},
                             {"Three", L"0000000300", -1},
                             {"UpperAllOnes", L"FFFFFFFF00", -3},
                             {"LowerAllOnes", L"ffffffff00", -3},
                             {"OneBelowAllOnes", L"FFFFFFFE00", -1},
                             {"MixedCaseValue", L"aBcDeF0100", -1},
                             {"LetterBeyondF", L"0000000G00", -3},
                             {"LowerLetterBeyondF", L"g000000100", -3},
                             {"SpaceAmongFirstEight", L"0000 00100", -3},
                             {"NonHexBehindTheFirstEight", L"00000001zz", 1},
                             // Only the low 8 bits of each character count: U+0130 reads as '0',
                             // U+10031 as '1'.
                             {"LowBitsOfBmpCharacter", std::wstring(1, wchar_t(0x130)) + L"000000100", 1},
                             {"LowBitsOfNonBmpCharacter", L"0000000" + std::wstring(1, wchar_t(0x10031)) + L"x", 1},
                             {"CharacterWithZeroLowBits", std::wstring(1, wchar_t(0x100)) + L"000000100", -3},
                         }),
                         [](const testing::TestParamInfo<SignatureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ParseTextSignature, NullIsNotASignature) { EXPECT_EQ(EncryptorWrapperImpl::ParseTextSignature(nullptr), -3); }

// The scheme a text goes to shows in what an encryptor without a key manager
// and without a legacy password says: the legacy path asks for the legacy
// password, the AES path for the key manager.
TEST(SignatureRouting, OnlyZeroAndOneGoToTheLegacyScheme) {
    EncryptorWrapperImpl bare(NewGuid(), nullptr, nullptr);
    const struct {
        const wchar_t* text;
        const std::wstring& expected;
    } cases[] = {
        {L"00000000AB", kLegacyKeyRequired},
        {L"00000001AB", kLegacyKeyRequired},
        {L"0000000100", kLegacyKeyRequired},
        {L"00000002AB", kNoKeyManager},
        {L"FFFFFFFFAB", kNoKeyManager},
        {L"0000000F", kNoKeyManager},  // eight characters
        {L"00000001", kNoKeyManager},  // eight characters
        {L"0", kNoKeyManager},
        {L"", kNoKeyManager},
        {L"0000000x01", kNoKeyManager},
        {L"00000003AB", kNoKeyManager},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(std::wstring(c.text)));
        ExpectEncryptorError(Catch([&] { bare.DecryptString(c.text); }), Thrown::BadDecryption, c.expected);
    }
}

// On the AES path, malformed text is judged by the service's decoder.
TEST_F(EncryptorStrings, MalformedTextOnTheAesPathIsCorrupted) {
    for (const wchar_t* text : {L"", L"00000001", L"FFFFFFFF00000000", L"0000000x00000000", L"00000002000000",
                                L"000000020000000000Z", L"000000030000000000"}) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(text)));
        ExpectEncryptorError(Catch([&] { first->DecryptString(text); }), Thrown::BadDecryption, kCorrupted);
    }
}

// ---------------------------------------------------------------------------
// The legacy scheme.

TEST_F(EncryptorStrings, LegacyTextsNeedTheirPassword) {
    const wchar_t* password = L"p\u00e4ssword \U0001F511";
    std::unique_ptr<VEncryptor::EncryptorDecryptor> legacy(VEncryptor::CreateRIPEMD160EncryptorDecryptor(password));
    ASSERT_NE(legacy, nullptr);
    const std::wstring plain = L"legacy \u00e9\U0001F600 text";

    // The key manager is not asked on the legacy path: the encryptor's key
    // may be gone.
    const GUID doomed = store->CreateKey();
    EncryptorPtr right = store->Encryptor(doomed, password);
    EncryptorPtr wrong = store->Encryptor(doomed, L"another password");
    EncryptorPtr none = store->Encryptor(doomed);
    store->DeleteKey(doomed);

    for (auto version : {VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0, VEncryptor::ENCRYPTION_VERSION_RIPEMD160_1}) {
        SCOPED_TRACE(testing::Message() << "version " << version);
        const std::wstring text = legacy->EncryptText(plain.c_str(), version).str();
        ASSERT_EQ(EncryptorWrapperImpl::ParseTextSignature(text.c_str()), static_cast<std::int32_t>(version));
        EXPECT_EQ(right->DecryptString(text.c_str()).str(), plain);
        ExpectEncryptorError(Catch([&] { wrong->DecryptString(text.c_str()); }), Thrown::BadDecryption,
                             kDataDecryptionFailed);
        ExpectEncryptorError(Catch([&] { none->DecryptString(text.c_str()); }), Thrown::BadDecryption,
                             kLegacyKeyRequired);
    }
    // AES texts still need the key.
    const std::wstring aes = first->EncryptString(plain.c_str(), 0).str();
    ExpectEncryptorError(Catch([&] { right->DecryptString(aes.c_str()); }), Thrown::BadDecryption, kNoEncryptionKey);
}

}  // namespace
