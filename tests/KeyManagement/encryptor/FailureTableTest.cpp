// The exceptions of the string and stream operations: one row per condition,
// each with the type thrown and its exact text.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "EncryptorTestSupport.h"

namespace {

using namespace enc_test;
using KeyManager::EncryptorWrapper;
using KeyManager::EncryptorWrapperImpl;

// What the rows work on: an encryptor with its key, one whose key was deleted
// after it was made, and one without a key manager.
struct Bench {
    // Members are built in declaration order, so store exists before doomedKey, live and doomed
    // draw on it, and doomed is made while its key is still in the store. bare gets the store's
    // key with null for the other two arguments, which the rows treat as an encryptor without a
    // key manager.
    Bench()
        : doomedKey(store.CreateKey()),
          live(store.Encryptor(store.key())),
          doomed(store.Encryptor(doomedKey)),
          bare(store.key(), nullptr, nullptr),
          key(store.KeyBytes(store.key())) {
        // The key goes only after doomed holds it, so doomed keeps a key id the store no longer
        // has; every KeyDeleted row relies on this order.
        store.DeleteKey(doomedKey);
        // A ciphertext string under the live key, shared by rows that decrypt it with other
        // encryptors or change one of its characters.
        text = live->EncryptString(L"some text", 0).str();
    }

    // A valid stream form of two chunks under the live key, changed by `edit`.
    BinaryPtr Form(const std::function<void(FormSpec&)>& edit = nullptr) const {
        // With kSmallChunkSize + 110 bytes cut at kSmallChunkSize, the form holds one full chunk
        // and one of 110 bytes, so an edit can reach the second chunk.
        FormSpec formSpec = FormOf(key, Pattern(kSmallChunkSize + 110, 1), kSmallChunkSize);
        // Without an edit the form stays valid, so only the change a row makes can cause its
        // failure.
        if (edit) edit(formSpec);
        return BuildForm(formSpec);
    }

    KeyStore store;
    GUID doomedKey;
    EncryptorPtr live;
    EncryptorPtr doomed;
    EncryptorWrapperImpl bare;
    // The live key's raw bytes, which FormOf needs to build forms that live can decrypt.
    std::vector<unsigned char> key;
    std::wstring text;
};

// Runs `body` while the store's key manager refuses to encrypt.
void WhileDisabled(Bench& b, const std::function<void()>& body) {
    // A failed assertion returns from here without running body.
    ASSERT_EQ(b.store.km()->DisableEncryption(9), S_OK);
    // The destructor turns encryption back on even when body throws, as each row here expects it
    // to; without it every later row would share a bench whose key manager still refuses.
    struct Enable {
        KeyManager::KeyManager* km;
        ~Enable() { km->EnableEncryption(); }
    } enable{b.store.km()};
    body();
}

void EncryptStreamOf(EncryptorWrapper& e) {
    FixedContentsStream plain(std::string("plaintext"));
    // Starts null, so the check after a throw fails only if EncryptStream stored a non-null value
    // before throwing.
    VSerialization::WriteBlockStream* encrypted = nullptr;
    try {
        // On any exception the output is checked and the exception rethrown, so the row still sees
        // its type and text.
        e.EncryptStream(&plain, &encrypted, nullptr);
    } catch (...) {
        EXPECT_EQ(encrypted, nullptr);
        throw;
    }
}

// DecryptStream of `bytes`; when it throws, the output is null and the
// input's failure operation was called `fails` times.
void DecryptStreamOf(EncryptorWrapper& e, const VDataType::Binary& bytes, const char* key = nullptr, int fails = 1) {
    CountingReadStream in(bytes);
    int placeholder = 0;
    // out starts as a non-null pointer to a local int that is never read through, so the null
    // check after a throw proves DecryptStream cleared it rather than left it alone.
    auto* out = reinterpret_cast<VSerialization::ReadBlockStream*>(&placeholder);
    try {
        e.DecryptStream(&in, &out, nullptr, key, nullptr);
    } catch (...) {
        EXPECT_EQ(out, nullptr);
        // fails is 0 for the rows refused before the input is read, 1 for the others.
        EXPECT_EQ(in.failCalls, fails);
        throw;
    }
}

// One table entry: act runs against the shared bench, type and text are the exception it must
// raise, and name is the test's name.
struct Row {
    const char* name;
    std::function<void(Bench&)> act;
    Thrown type;
    std::wstring text;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class FailureTable : public ::testing::TestWithParam<Row> {
protected:
    // One Bench serves every row of the suite, so a row must leave it as it found it, which
    // WhileDisabled does by enabling encryption again.
    static void SetUpTestSuite() { bench = new Bench(); }
    static void TearDownTestSuite() { delete bench; }
    static Bench* bench;
};
Bench* FailureTable::bench = nullptr;

TEST_P(FailureTable, ThrowsItsTypeWithItsText) {
    const Row& row = GetParam();
    // With a 16-bit wchar_t the cast in that row keeps only the low 16 bits, so 0x110000 becomes 0
    // and c_str() ends the text after "ok".
    if (sizeof(wchar_t) == 2 && std::string_view(row.name) == "EncryptStringCharacterAboveUnicode") {
        GTEST_SKIP() << "a 16-bit wchar_t cannot hold a value above U+10FFFF";
    }
    // Catch runs the row and records what it threw; ExpectEncryptorError compares that with the
    // row's type and exact text.
    ExpectEncryptorError(Catch([&] { row.act(*bench); }), row.type, row.text);
}

// Long enough to pass the 32-byte check that "short key" fails, yet not the live key, so
// decryption with it fails on the data instead.
const char kOtherKey[] = "0123456789abcdef0123456789ABCDEF";  // 32 bytes

INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTable,
    ::testing::ValuesIn(std::vector<Row>{
        {"EncryptStringWhileDisabled", [](Bench& b) { WhileDisabled(b, [&] { b.live->EncryptString(L"x", 0); }); },
         Thrown::BadEncryption, kEncryptionDisabled},
        {"EncryptStreamWhileDisabled", [](Bench& b) { WhileDisabled(b, [&] { EncryptStreamOf(*b.live); }); },
         Thrown::BadEncryption, kEncryptionDisabled},
        {"EncryptStringWithoutKeyManager", [](Bench& b) { b.bare.EncryptString(L"x", 0); }, Thrown::BadEncryption,
         kEncryptionDisabled},
        {"EncryptStreamWithoutKeyManager", [](Bench& b) { EncryptStreamOf(b.bare); }, Thrown::BadEncryption,
         kEncryptionDisabled},
        {"EncryptStringKeyDeleted", [](Bench& b) { b.doomed->EncryptString(L"x", 0); }, Thrown::BadEncryption,
         kNoEncryptionKey},
        {"EncryptStreamKeyDeleted", [](Bench& b) { EncryptStreamOf(*b.doomed); }, Thrown::BadEncryption,
         kNoEncryptionKey},
        {"EncryptStringCharacterAboveUnicode",
         [](Bench& b) {
             // 0x110000 is one above U+10FFFF, the last Unicode code point, so UTF-16 has no form
             // for it.
             const std::wstring text = L"ok" + std::wstring(1, static_cast<wchar_t>(0x110000));
             b.live->EncryptString(text.c_str(), 0);
         },
         Thrown::BadEncryption, L"Encryption error. The plaintext holds a character that UTF-16 cannot encode"},
        {"EncryptStringNullPlaintext", [](Bench& b) { b.live->EncryptString(nullptr, 0); }, Thrown::BadEncryption,
         L"Encryption error. No plaintext was given"},
        {"DecryptStringNull", [](Bench& b) { b.live->DecryptString(nullptr); }, Thrown::BadDecryption, kCorrupted},
        {"DecryptStringLegacyWithoutPassword", [](Bench& b) { b.live->DecryptString(L"00000001ABCDEF"); },
         Thrown::BadDecryption, kLegacyKeyRequired},
        {"DecryptStringWithoutKeyManager", [](Bench& b) { b.bare.DecryptString(b.text.c_str()); },
         Thrown::BadDecryption, kNoKeyManager},
        {"DecryptStreamWithoutKeyManager",
         // Refused before the input is read: its failure operation is not called.
         [](Bench& b) { DecryptStreamOf(b.bare, *b.Form(), nullptr, 0); }, Thrown::BadDecryption, kNoKeyManager},
        {"DecryptStreamWithKeyWithoutKeyManager", [](Bench& b) { DecryptStreamOf(b.bare, *b.Form(), kOtherKey, 0); },
         Thrown::BadDecryption, kNoKeyManager},
        {"DecryptStringKeyDeleted", [](Bench& b) { b.doomed->DecryptString(b.text.c_str()); }, Thrown::BadDecryption,
         kNoEncryptionKey},
        {"DecryptStreamKeyDeleted", [](Bench& b) { DecryptStreamOf(*b.doomed, *b.Form()); }, Thrown::BadDecryption,
         kNoDecryptionKey},
        {"DecryptStreamCallerKeyNot32Bytes", [](Bench& b) { DecryptStreamOf(*b.live, *b.Form(), "short key"); },
         Thrown::BadDecryption, kNoAesEncryptor},
        {"DecryptStringTampered",
         [](Bench& b) {
             std::wstring text = b.text;
             wchar_t& digit = text[text.size() - 1];
             // The last character always changes: '0' becomes '1' and any other becomes '0'.
             digit = digit == L'0' ? L'1' : L'0';
             b.live->DecryptString(text.c_str());
         },
         Thrown::BadDecryption, kDataDecryptionFailed},
        {"DecryptStringUnderAnotherKey",
         [](Bench& b) {
             const std::wstring text = b.live->EncryptString(L"x", 0).str();
             // Decrypted by an encryptor for a key made just now, which the store holds but which
             // did not encrypt this text.
             EncryptorPtr(b.store.Encryptor(b.store.CreateKey()))->DecryptString(text.c_str());
         },
         Thrown::BadDecryption, kDataDecryptionFailed},
        {"DecryptStringMalformedHex", [](Bench& b) { b.live->DecryptString(L"00000002000000000Z"); },
         Thrown::BadDecryption, kCorrupted},
        {"DecryptStreamChunkTampered",
         [](Bench& b) { DecryptStreamOf(*b.live, *b.Form([](FormSpec& s) { s.chunks[1].ciphertext[70] ^= 1; })); },
         Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptStreamChunkTruncated",
         [](Bench& b) { DecryptStreamOf(*b.live, *b.Form([](FormSpec& s) { s.chunks[0].ciphertext.pop_back(); })); },
         Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptStreamCallerKeyDiffers", [](Bench& b) { DecryptStreamOf(*b.live, *b.Form(), kOtherKey); },
         Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptStreamChunkSizeAboveMaximum",
         [](Bench& b) { DecryptStreamOf(*b.live, *b.Form([](FormSpec& s) { s.chunkSize = kChunkSize + 1; })); },
         Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptStreamStoredLengthAboveAnyChunk",
         // Refused before memory is taken for it, whatever bytes follow.
         [](Bench& b) {
             // 0xFFFFFFFFFF is 2^40 - 1, past any 32-bit value and far above a chunk, so the
             // length alone must be refused.
             DecryptStreamOf(*b.live, *b.Form([](FormSpec& s) { s.chunks[0].storedLength = 0xFFFFFFFFFFull; }));
         },
         Thrown::BadDecryption, kFileDecryptionFailed},
    }),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
