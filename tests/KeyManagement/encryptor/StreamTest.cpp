// Streams: round trips of the stream form at the chunk boundaries through
// another encryptor and another key manager, and the result codes of
// EncryptStream and DecryptStream with what each failure leaves.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EncryptorTestSupport.h"

namespace {

using namespace enc_test;
using KeyManager::EncryptorWrapper;

class EncryptorStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        store = new KeyStore();
        second = store->Open().release();
        first = store->Encryptor(store->key()).release();
        other = KeyStore::Encryptor(second, store->key()).release();
        key = new std::vector<unsigned char>(store->KeyBytes(store->key()));
    }
    static void TearDownTestSuite() {
        delete key;
        delete other;
        delete first;
        second->Release();
        delete store;
    }

    struct Decrypted {
        HRESULT hr = S_OK;
        ReadStreamPtr plain;
        int fails = 0;
    };

    // DecryptStream of `bytes` (slot 5 when neither key nor tag is given). A
    // failure must leave the output null.
    static Decrypted Decrypt(EncryptorWrapper& e, const VDataType::Binary& bytes,
                             VBase::MemoryContract* contract = nullptr, const char* callerKey = nullptr,
                             const char* tag = nullptr) {
        CountingReadStream in(bytes);
        int placeholder = 0;
        auto* out = reinterpret_cast<VSerialization::ReadBlockStream*>(&placeholder);
        Decrypted result;
        result.hr = callerKey || tag ? e.DecryptStream(&in, &out, contract, callerKey, tag)
                                     : e.DecryptStream(&in, &out, contract);
        result.fails = in.failCalls;
        if (result.hr == S_OK) {
            EXPECT_NE(out, nullptr);
            result.plain.reset(out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        return result;
    }

    static KeyStore* store;
    static KeyManager::KeyManager* second;
    static EncryptorWrapper* first;
    static EncryptorWrapper* other;
    static std::vector<unsigned char>* key;
};
KeyStore* EncryptorStreams::store = nullptr;
KeyManager::KeyManager* EncryptorStreams::second = nullptr;
EncryptorWrapper* EncryptorStreams::first = nullptr;
EncryptorWrapper* EncryptorStreams::other = nullptr;
std::vector<unsigned char>* EncryptorStreams::key = nullptr;

// ---------------------------------------------------------------------------
// Round trips.

// A real memory stream whose contents (its 16-byte header, then one raw-bytes
// value with its 8-byte value header) are exactly `size` bytes.
WriteStreamPtr StreamOfSize(std::size_t size, std::string& payload) {
    payload = Pattern(size - 24, static_cast<unsigned>(size));
    WriteStreamPtr s(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    s->WriteBytes(payload.data(), static_cast<std::uint32_t>(payload.size()));
    return s;
}

TEST_F(EncryptorStreams, RoundTripsAtTheChunkBoundaries) {
    const std::size_t sizes[] = {
        0, 1, 16, 24, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize, 2 * kChunkSize + 1};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(testing::Message() << "contents of " << size << " bytes");
        // Contents shorter than a stream header come from a stand-in stream;
        // the others from a real memory stream (empty, or holding one
        // raw-bytes value).
        std::string payload;
        WriteStreamPtr real;
        std::optional<FixedContentsStream> fixed;
        VSerialization::WriteBlockStream* plain;
        std::string contents;
        if (size < 16) {
            contents = Pattern(size, 7);
            fixed.emplace(contents);
            plain = &*fixed;
        } else {
            real = size == 16 ? WriteStreamPtr(VSerialization::CreateSafeWriteBlockStream(nullptr, 1))
                              : StreamOfSize(size, payload);
            contents = Str(*BinaryPtr(real->GetContents()));
            plain = real.get();
        }
        ASSERT_EQ(contents.size(), size);

        VSerialization::WriteBlockStream* encrypted = nullptr;
        ASSERT_EQ(first->EncryptStream(plain, &encrypted, nullptr), S_OK);
        WriteStreamPtr owned(encrypted);
        BinaryPtr bytes(owned->GetContents());
        EXPECT_TRUE(KeyManager::IsAESEncrypted(bytes.get()));

        // The form: the tag, the chunk size, max(1, ceil(size / chunk size))
        // chunk blocks cut from one kind-03 container at the plaintext's
        // chunk boundaries: every block but the last holds 64 sealed chunks
        // of 16400 bytes, block 0 also the 60-byte container header, and the
        // last block the final, shorter chunk.
        const ParsedForm form = ParseForm(*bytes);
        EXPECT_EQ(form.tag, kTag);
        EXPECT_EQ(form.chunkSize, kChunkSize);
        const std::size_t count = size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
        ASSERT_EQ(form.chunkCount, count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t plain = i + 1 < count ? kChunkSize : size - i * kChunkSize;
            const std::size_t sealed = plain / 16384 * 16400 + (i + 1 < count ? 0 : plain % 16384 + 16);
            EXPECT_EQ(form.chunks[i].size(), sealed + (i == 0 ? 60 : 0)) << "block " << i;
        }
        EXPECT_EQ(std::string(form.chunks[0].begin(), form.chunks[0].begin() + 4), "\xC3\x56\x4B\x03");

        // Another encryptor on another key manager reads it back.
        Decrypted back = Decrypt(*other, *bytes);
        ASSERT_EQ(back.hr, S_OK);
        EXPECT_EQ(back.fails, 0);
        EXPECT_EQ(back.plain->BytesRemaining(), static_cast<std::int64_t>(size));
        if (size >= 24) {
            std::string read(payload.size(), '\0');
            back.plain->ReadBytes(read.data(), static_cast<std::uint32_t>(read.size()));
            EXPECT_EQ(read, payload);
        }
    }
}

// Forms cut into the smallest chunks decrypt, whatever chunk size their
// header names; a form without any chunk block is not one.
TEST_F(EncryptorStreams, EveryChunkSizeIsReadAndNoBlockIsNoForm) {
    for (std::uint32_t cs : {kSmallChunkSize, 4 * kSmallChunkSize}) {
        const std::string plaintext = Pattern(3 * cs + 7);
        Decrypted back = Decrypt(*other, *BuildForm(FormOf(*key, plaintext, cs)));
        ASSERT_EQ(back.hr, S_OK);
        ASSERT_EQ(back.plain->BytesRemaining(), static_cast<std::int64_t>(plaintext.size()));
    }
    FormSpec none = FormOf(*key, "x");
    none.chunks.clear();
    ExpectEncryptorError(Catch([&] { Decrypt(*other, *BuildForm(none)); }), Thrown::BadDecryption,
                         kFileDecryptionFailed);
}

TEST_F(EncryptorStreams, ACallerKeyReplacesTheKeyManagersKey) {
    const std::string callerKey = "K3y bytes that are 32 long, ok!!";
    ASSERT_EQ(callerKey.size(), 32u);
    const std::vector<unsigned char> keyBytes(callerKey.begin(), callerKey.end());
    WriteStreamPtr source(VSerialization::CreateSafeWriteBlockStream(nullptr, 1));
    source->WriteUInt32(0x01020304);
    const std::string plaintext = Str(*BinaryPtr(source->GetContents()));
    BinaryPtr form = BuildForm(FormOf(keyBytes, plaintext));

    // Its own key deleted, the encryptor still decrypts with the caller's.
    const GUID doomed = store->CreateKey();
    EncryptorPtr e = store->Encryptor(doomed);
    store->DeleteKey(doomed);
    Decrypted back = Decrypt(*e, *form, nullptr, callerKey.c_str());
    ASSERT_EQ(back.hr, S_OK);
    EXPECT_EQ(back.plain->ReadUInt32(), 0x01020304u);

    // Without it, the key manager's key does not open the form.
    ExpectEncryptorError(Catch([&] { Decrypt(*first, *form); }), Thrown::BadDecryption, kFileDecryptionFailed);
}

// ---------------------------------------------------------------------------
// Result codes.

TEST_F(EncryptorStreams, NullArgumentsAreInvalid) {
    FixedContentsStream plain(std::string("x"));
    VSerialization::WriteBlockStream* encrypted = nullptr;
    EXPECT_EQ(first->EncryptStream(nullptr, &encrypted, nullptr), E_INVALIDARG);
    EXPECT_EQ(first->EncryptStream(&plain, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(plain.contentsCalls, 0);

    BinaryPtr form = BuildForm(FormSpec{});
    CountingReadStream in(*form);
    VSerialization::ReadBlockStream* out = nullptr;
    EXPECT_EQ(first->DecryptStream(nullptr, &out, nullptr), E_INVALIDARG);
    EXPECT_EQ(first->DecryptStream(&in, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(first->DecryptStream(nullptr, &out, nullptr, "k", "t"), E_INVALIDARG);
    EXPECT_EQ(first->DecryptStream(&in, nullptr, nullptr, "k", "t"), E_INVALIDARG);
    EXPECT_EQ(in.failCalls, 0);
    EXPECT_EQ(in.BytesRemaining(), static_cast<std::int64_t>(form->GetSize()));
}

TEST_F(EncryptorStreams, EncryptStreamWithoutContentsIsFalse) {
    FixedContentsStream plain(std::nullopt);
    int placeholder = 0;
    auto* sentinel = reinterpret_cast<VSerialization::WriteBlockStream*>(&placeholder);
    VSerialization::WriteBlockStream* encrypted = sentinel;
    EXPECT_EQ(first->EncryptStream(&plain, &encrypted, nullptr), S_FALSE);
    EXPECT_EQ(encrypted, nullptr);
}

TEST_F(EncryptorStreams, EncryptStreamRefusedMemory) {
    int placeholder = 0;
    auto* sentinel = reinterpret_cast<VSerialization::WriteBlockStream*>(&placeholder);

    // No memory at all: the output stream cannot be made.
    FixedContentsStream plain(Pattern(3000));
    CountingContract none(0);
    VSerialization::WriteBlockStream* encrypted = sentinel;
    EXPECT_EQ(first->EncryptStream(&plain, &encrypted, &none), E_OUTOFMEMORY);
    EXPECT_EQ(encrypted, nullptr);
    EXPECT_FALSE(none.requests.empty());

    // Memory for the start only: the stream's refusal passes through, and
    // nothing is handed out.
    BudgetContract little(64);
    const Outcome outcome = Catch([&] { first->EncryptStream(&plain, &encrypted, &little); });
    EXPECT_EQ(outcome.thrown, Thrown::OtherMessage);
    EXPECT_EQ(outcome.message.GetDomain(), VBase::MESSAGE_DOMAIN_WIN32_API);
    EXPECT_EQ(outcome.message.GetID(), VSerialization::BLOCK_STREAM_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(encrypted, nullptr);
}

struct Refusal {
    const char* name;
    std::function<BinaryPtr(const std::vector<unsigned char>&)> make;
};

// Inputs that DecryptStream refuses with E_FAIL, calling the input's failure
// operation once and leaving the output null.
TEST_F(EncryptorStreams, RefusedInputsAreFailures) {
    const auto withSpec = [](std::function<void(FormSpec&)> edit) {
        return [edit](const std::vector<unsigned char>& k) {
            FormSpec formSpec = FormOf(k, "one two");
            edit(formSpec);
            return BuildForm(formSpec);
        };
    };
    const auto raw = [](std::string bytes) {
        return [bytes](const std::vector<unsigned char>&) { return MakeBinary(bytes); };
    };
    const Refusal refusals[] = {
        {"another version in the tag", withSpec([](FormSpec& s) { s.tag = "VLTN_ENCRYPT_VER_11"; })},
        {"a lower-case tag", withSpec([](FormSpec& s) { s.tag = "vltn_encrypt_ver_10"; })},
        {"an empty tag", withSpec([](FormSpec& s) { s.tag = ""; })},
        {"payload block of type 5", withSpec([](FormSpec& s) { s.payloadType = 5; })},
        {"header block of type 3", withSpec([](FormSpec& s) { s.headerType = 3; })},
        {"no bytes at all", raw("")},
        {"ten bytes that are no stream", raw("0123456789")},
        {"a stream header alone", raw(std::string("\x89\x42\x4c\x4b\x01\x00\x00\x00", 8) + std::string(8, '\0'))},
        {"a stream beginning with a number",
         [](const std::vector<unsigned char>&) {
             WriteStreamPtr s(VSerialization::CreateSafeWriteBlockStream(nullptr, 1));
             s->WriteUInt32(19);
             return BinaryPtr(s->GetContents());
         }},
        {"the tag's bytes without a stream header", raw(std::string(24, '\0') + kTag)},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        Decrypted result = Decrypt(*first, *r.make(*key));
        EXPECT_EQ(result.hr, E_FAIL);
        EXPECT_EQ(result.fails, 1);
    }
}

TEST_F(EncryptorStreams, ATagArgumentReplacesTheTag) {
    FormSpec formSpec = FormOf(*key, "tagged");
    formSpec.tag = "ANOTHER_TAG";
    BinaryPtr tagged = BuildForm(formSpec);
    BinaryPtr plain = BuildForm(FormOf(*key, "plain"));

    EXPECT_EQ(Decrypt(*first, *tagged, nullptr, nullptr, "ANOTHER_TAG").hr, S_OK);
    Decrypted untagged = Decrypt(*first, *tagged);
    EXPECT_EQ(untagged.hr, E_FAIL);
    EXPECT_EQ(untagged.fails, 1);
    Decrypted mismatch = Decrypt(*first, *plain, nullptr, nullptr, "ANOTHER_TAG");
    EXPECT_EQ(mismatch.hr, E_FAIL);
    EXPECT_EQ(mismatch.fails, 1);
    EXPECT_EQ(Decrypt(*first, *plain, nullptr, nullptr, kTag).hr, S_OK);
    EXPECT_EQ(Decrypt(*first, *tagged, nullptr, nullptr, "ANOTHER_TA").hr, E_FAIL);
}

TEST_F(EncryptorStreams, TheContractIsAskedBeforeEachChunk) {
    FixedContentsStream plain(Pattern(kChunkSize + 5000));
    VSerialization::WriteBlockStream* encrypted = nullptr;
    ASSERT_EQ(first->EncryptStream(&plain, &encrypted, nullptr), S_OK);
    BinaryPtr bytes(WriteStreamPtr(encrypted)->GetContents());
    const ParsedForm form = ParseForm(*bytes);
    ASSERT_EQ(form.chunks.size(), 2u);
    const std::vector<std::uint32_t> lengths = {static_cast<std::uint32_t>(form.chunks[0].size()),
                                                static_cast<std::uint32_t>(form.chunks[1].size())};

    CountingContract granting(2);
    Decrypted whole = Decrypt(*other, *bytes, &granting);
    ASSERT_EQ(whole.hr, S_OK);
    EXPECT_EQ(granting.requests, lengths);
    EXPECT_EQ(granting.commits, lengths);
    EXPECT_EQ(whole.plain->BytesRemaining(), static_cast<std::int64_t>(kChunkSize + 5000));

    // Refusing the second chunk: the first was decrypted, nothing is handed
    // out.
    CountingContract refusing(1);
    Decrypted refused = Decrypt(*other, *bytes, &refusing);
    EXPECT_EQ(refused.hr, E_OUTOFMEMORY);
    EXPECT_EQ(refused.fails, 1);
    EXPECT_EQ(refusing.requests, lengths);
    EXPECT_EQ(refusing.commits, std::vector<std::uint32_t>{lengths[0]});
}

// A stored length is checked against what its block must hold before the
// contract is asked for it; raw bytes of another length than stored are a
// changed form too.
TEST_F(EncryptorStreams, StoredLengthsAreCheckedBeforeMemoryIsTaken) {
    FormSpec formSpec = FormOf(*key, Pattern(kSmallChunkSize), kSmallChunkSize);
    ASSERT_EQ(formSpec.chunks.size(), 1u);
    const std::uint64_t exact = formSpec.chunks[0].ciphertext.size();
    EXPECT_EQ(exact, 60u + 16400u + 16u);
    EXPECT_EQ(Decrypt(*first, *BuildForm(formSpec)).hr, S_OK);

    for (std::uint64_t stored : {exact + 1, exact - 1, std::uint64_t{0xFFFFFFFFFF}}) {
        SCOPED_TRACE(stored);
        FormSpec changed = formSpec;
        changed.chunks[0].storedLength = stored;
        CountingContract contract(10);
        ExpectEncryptorError(Catch([&] { Decrypt(*first, *BuildForm(changed), &contract); }), Thrown::BadDecryption,
                             kFileDecryptionFailed);
        EXPECT_TRUE(contract.requests.empty());
    }

    FormSpec shortBytes = formSpec;
    shortBytes.chunks[0].storedLength = exact;
    shortBytes.chunks[0].ciphertext.resize(10);
    CountingContract atLength(10);
    ExpectEncryptorError(Catch([&] { Decrypt(*first, *BuildForm(shortBytes), &atLength); }), Thrown::BadDecryption,
                         kFileDecryptionFailed);
    EXPECT_EQ(atLength.requests, std::vector<std::uint32_t>{static_cast<std::uint32_t>(exact)});
}

}  // namespace
