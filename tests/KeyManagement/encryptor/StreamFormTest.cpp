// The stream form as one message: every rearrangement of its chunk blocks
// (swapped, dropped, duplicated, a lowered count, a block from another
// message under the same key, a string's ciphertext as a block) fails for
// DecryptStream and DecryptFile and leaves nothing; each container kind
// opens through its own path only; and a known answer pins the bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "EncryptorTestSupport.h"
#include "KeyManagement/PayloadFormat.h"
#include "services/encryption/Cobblestone.h"

namespace {

using namespace enc_test;
using KeyManager::EncryptorWrapper;
namespace fs = std::filesystem;

class StreamForm : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        store = new KeyStore();
        e = store->Encryptor(store->key()).release();
        key = new std::vector<unsigned char>(store->KeyBytes(store->key()));
    }
    static void TearDownTestSuite() {
        delete key;
        delete e;
        delete store;
    }

    // DecryptStream of `bytes`: what it threw, after checking that it handed
    // out nothing and called the input's failure operation once.
    static Outcome DecryptStreamFails(const std::string& bytes) {
        CountingReadStream in(bytes);
        VSerialization::ReadBlockStream* out = nullptr;
        const Outcome outcome = Catch([&] { e->DecryptStream(&in, &out, nullptr); });
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(in.failCalls, 1);
        return outcome;
    }

    // DecryptFile of `bytes` in a file: what it threw, after checking that
    // no output is left and the input is unchanged.
    Outcome DecryptFileFails(const std::string& bytes) {
        vtkm_test::WriteFile(dir / "in", bytes);
        const Outcome outcome = Catch([&] {
            e->DecryptFile((dir / "in").wstring().c_str(), (dir / "out").wstring().c_str(), nullptr);
        });
        EXPECT_FALSE(Exists(dir / "out"));
        EXPECT_EQ(vtkm_test::ReadFile(dir / "in"), bytes);
        return outcome;
    }

    static KeyStore* store;
    static EncryptorWrapper* e;
    static std::vector<unsigned char>* key;
    vtkm_test::TempDir dir;
};
KeyStore* StreamForm::store = nullptr;
EncryptorWrapper* StreamForm::e = nullptr;
std::vector<unsigned char>* StreamForm::key = nullptr;

struct Tampering {
    const char* name;
    std::function<void(FormSpec&)> edit;
};

// A form of four chunk blocks under the test's key, in 16 KiB chunks.
const std::string kPlaintext = Pattern(3 * kSmallChunkSize + 100, 5);

std::vector<Tampering> Tamperings() {
    const auto bytesOf = [](const std::vector<unsigned char>& k, const std::string& plain) {
        return FormOf(k, plain, kSmallChunkSize);
    };
    return {
        {"swap two chunk blocks", [](FormSpec& s) { std::swap(s.chunks[1], s.chunks[2]); }},
        {"drop the first chunk block", [](FormSpec& s) { s.chunks.erase(s.chunks.begin()); }},
        {"drop the last chunk block", [](FormSpec& s) { s.chunks.pop_back(); }},
        {"duplicate a chunk block", [](FormSpec& s) { s.chunks.insert(s.chunks.begin() + 2, s.chunks[1]); }},
        {"lower the count", [](FormSpec& s) { s.chunkCount = static_cast<std::uint32_t>(s.chunks.size() - 1); }},
        {"raise the count", [](FormSpec& s) { s.chunkCount = static_cast<std::uint32_t>(s.chunks.size() + 1); }},
        {"splice a chunk block from another message under the same key",
         [bytesOf](FormSpec& s) { s.chunks[2] = bytesOf(*StreamForm::key, kPlaintext).chunks[2]; }},
        {"another message's last block in place of the last",
         [bytesOf](FormSpec& s) { s.chunks[3] = bytesOf(*StreamForm::key, kPlaintext).chunks[3]; }},
        {"a string's ciphertext appended as a chunk block",
         [](FormSpec& s) { s.chunks.push_back({EncryptWithKey(*StreamForm::key, "appended"), 3, std::nullopt}); }},
        {"another chunk size in the header", [](FormSpec& s) { s.chunkSize = 2 * kSmallChunkSize; }},
    };
}

TEST_F(StreamForm, EveryRearrangementOfItsBlocksFails) {
    const FormSpec genuine = FormOf(*key, kPlaintext, kSmallChunkSize);
    ASSERT_EQ(genuine.chunks.size(), 4u);
    for (const Tampering& t : Tamperings()) {
        SCOPED_TRACE(t.name);
        FormSpec changed = genuine;
        t.edit(changed);
        const std::string bytes = Str(*BuildForm(changed));
        ExpectEncryptorError(DecryptStreamFails(bytes), Thrown::BadDecryption, kFileDecryptionFailed);
        ExpectEncryptorError(DecryptFileFails(bytes), Thrown::BadDecryption, kFileDecryptionFailed);
    }
}

// A form of one chunk block has the same length under every chunk size that
// its plaintext fits: only the chunk size in the message's context tells that
// the header was changed.
TEST_F(StreamForm, AnotherChunkSizeInTheHeaderOfOneBlockFails) {
    const FormSpec genuine = FormOf(*key, Pattern(100, 6), kSmallChunkSize);
    ASSERT_EQ(genuine.chunks.size(), 1u);
    for (std::uint32_t cs : {2 * kSmallChunkSize, static_cast<std::uint32_t>(kChunkSize)}) {
        SCOPED_TRACE(cs);
        FormSpec changed = genuine;
        changed.chunkSize = cs;
        const std::string bytes = Str(*BuildForm(changed));
        ExpectEncryptorError(DecryptStreamFails(bytes), Thrown::BadDecryption, kFileDecryptionFailed);
        ExpectEncryptorError(DecryptFileFails(bytes), Thrown::BadDecryption, kFileDecryptionFailed);
    }
}

// The ciphertext of a string has exactly the length that the only chunk block
// of a stream form of the same plaintext has: only the container's kind and
// context tell them apart.
TEST_F(StreamForm, AStringCiphertextAsItsOnlyBlockFails) {
    const std::string plaintext = "the same plaintext";
    FormSpec changed = FormOf(*key, plaintext);
    ASSERT_EQ(changed.chunks.size(), 1u);
    const std::vector<unsigned char> string = EncryptWithKey(*key, plaintext);
    ASSERT_EQ(string.size(), changed.chunks[0].ciphertext.size());
    changed.chunks[0].ciphertext = string;
    const std::string bytes = Str(*BuildForm(changed));
    ExpectEncryptorError(DecryptStreamFails(bytes), Thrown::BadDecryption, kFileDecryptionFailed);
    ExpectEncryptorError(DecryptFileFails(bytes), Thrown::BadDecryption, kFileDecryptionFailed);
}

// Each container kind decrypts through its own path only: a file's container
// and a stream form's container are no string ciphertexts; a string's and a
// stream form's container are no whole-file body.
TEST_F(StreamForm, EachKindOpensOnlyThroughItsOwnPath) {
    const std::string plaintext = "one plaintext, three kinds";
    // Kind 02: the body of a whole-file form.
    vtkm_test::WriteFile(dir / "plain", plaintext);
    ASSERT_EQ(e->EncryptFile((dir / "plain").wstring().c_str(), (dir / "whole").wstring().c_str()), S_OK);
    const std::string whole = vtkm_test::ReadFile(dir / "whole");
    const std::string fileContainer = whole.substr(KeyManager::payload::kWholeFileBodyOffset);
    ASSERT_EQ(fileContainer.substr(0, 4), "\xC3\x56\x4B\x02");
    // Kind 03: the chunk blocks of a one-block stream form.
    const FormSpec form = FormOf(*key, plaintext);
    const std::vector<unsigned char>& streamContainer = form.chunks[0].ciphertext;
    // Kind 01: a string's ciphertext.
    const std::vector<unsigned char> stringContainer = EncryptWithKey(*key, plaintext);

    const auto asText = [](const std::vector<unsigned char>& container) {
        BinaryPtr bytes(VDataType::CreateBinary(container.data(), container.size(), nullptr));
        return VEncryptor::HexEncodeWithSignature(*bytes, 0, true, false).str();
    };
    const std::vector<unsigned char> fileBytes(fileContainer.begin(), fileContainer.end());
    for (const auto* container : {&fileBytes, &streamContainer}) {
        const std::wstring text = asText(*container);
        ExpectEncryptorError(Catch([&] { e->DecryptString(text.c_str()); }), Thrown::BadDecryption,
                             kDataDecryptionFailed);
    }

    const std::string head = whole.substr(0, KeyManager::payload::kWholeFileBodyOffset);
    for (const auto* container : {&stringContainer, &streamContainer}) {
        ExpectEncryptorError(DecryptFileFails(head + std::string(container->begin(), container->end())),
                             Thrown::BadDecryption, kFileDecryptionFailed);
    }

    FormSpec withFileContainer = form;
    withFileContainer.chunks[0].ciphertext = fileBytes;
    ExpectEncryptorError(DecryptStreamFails(Str(*BuildForm(withFileContainer))), Thrown::BadDecryption,
                         kFileDecryptionFailed);
}

// Known answer: key 41..60, salt 20..37, the contents "known answer" in
// chunks of 1 MiB. The only block is C3 56 4B 03 followed by the
// Cobblestone-256 body whose context is C3 56 4B 03 00 10 00 00.
TEST_F(StreamForm, KnownAnswer) {
    std::vector<unsigned char> fixedKey(32);
    std::vector<unsigned char> salt(24);
    for (std::size_t i = 0; i < 32; ++i) fixedKey[i] = static_cast<unsigned char>(0x41 + i);
    for (std::size_t i = 0; i < 24; ++i) salt[i] = static_cast<unsigned char>(0x20 + i);
    const std::string contents = "known answer";

    auto stream = VEncryptor::detail::ContainerStream::Create(fixedKey.data(), fixedKey.size());
    WriteStreamPtr out(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    KeyManager::WriteStreamForm(*stream, salt.data(), reinterpret_cast<const unsigned char*>(contents.data()),
                                contents.size(), KeyManager::payload::kWriteChunkSize, *out);
    const std::string bytes = Str(*BinaryPtr(out->GetContents()));

    // The body, made independently by Cobblestone with the documented context.
    const unsigned char context[] = {0xC3, 0x56, 0x4B, 0x03, 0x00, 0x10, 0x00, 0x00};
    auto cobblestone = VEncryptor::detail::Cobblestone::Create(fixedKey.data(), fixedKey.size());
    std::vector<unsigned char> body(56 + contents.size() + 16);
    ASSERT_TRUE(cobblestone->Seal(salt.data(), context,
                                  {reinterpret_cast<const unsigned char*>(contents.data()), contents.size()},
                                  body.data()));
    const std::string block = "\xC3\x56\x4B\x03" + std::string(body.begin(), body.end());

    // The fixed header for chunk size 1048576 and one block, the block, the
    // end of the payload block.
    unsigned char header[KeyManager::payload::kHeaderSize];
    KeyManager::payload::WriteHeader(1048576, 1, header);
    const std::string expectedHeader(reinterpret_cast<char*>(header), sizeof header);
    EXPECT_EQ(vtkm_test::ToHex(header, 24),
              "89424c4b0100000000000000000000000700000013000000");
    std::string expected = expectedHeader;
    expected += std::string("\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00", 10);
    expected += std::string("\x06\x00\x00\x00\x08\x00\x00\x00", 8) + std::string("\x58\x00\x00\x00\x00\x00\x00\x00", 8);
    expected += std::string("\x08\x00\x00\x00\x58\x00\x00\x00", 8) + block;
    expected += std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8);
    expected += std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8);
    ASSERT_EQ(block.size(), 0x58u);
    EXPECT_EQ(vtkm_test::ToHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              vtkm_test::ToHex(reinterpret_cast<const unsigned char*>(expected.data()), expected.size()));
    EXPECT_EQ(vtkm_test::ToHex(reinterpret_cast<const unsigned char*>(block.data()) + 4, 24),
              "202122232425262728292a2b2c2d2e2f3031323334353637");
    EXPECT_EQ(vtkm_test::ToHex(reinterpret_cast<const unsigned char*>(block.data()) + 28, 32),
              "289a6f1c393c9a2d9292137a5a24f94af82951bfce3578b720438cb64e334212");
    EXPECT_EQ(vtkm_test::ToHex(reinterpret_cast<const unsigned char*>(block.data()) + block.size() - 16, 16),
              "038cabe30bbeab61299966ebf8419f6e");

    // It decrypts with that key, given as the caller's key.
    const std::string keyText(fixedKey.begin(), fixedKey.end());
    CountingReadStream in(bytes);
    VSerialization::ReadBlockStream* plain = nullptr;
    ASSERT_EQ(e->DecryptStream(&in, &plain, nullptr, keyText.c_str(), nullptr), S_OK);
    ReadStreamPtr owned(plain);
    ASSERT_EQ(owned->BytesRemaining(), static_cast<std::int64_t>(contents.size()));
}

}  // namespace
