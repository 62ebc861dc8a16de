#pragma once

// Helpers for the encryptor tests: a key store with real key managers on real
// files, owning handles, catching the encryptors' exceptions, hand-made stream
// forms, and test doubles for the streams and memory contracts that the
// encryptors are given.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileSystem/FileSystemUtils.h"
#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagement/EncryptorWrapperImpl.h"
#include "KeyManagement/KeyManager.h"
#include "TestSupport.h"
#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VEncryptor.h"
#include "services/VSerialization.h"

namespace enc_test {

inline constexpr char kTag[] = "VLTN_ENCRYPT_VER_10";
inline constexpr std::size_t kChunkSize = 1048576;
// The smallest chunk size of the stream form: forms of several chunk blocks
// from small plaintexts.
inline constexpr std::uint32_t kSmallChunkSize = 16384;

// ---------------------------------------------------------------------------
// Owning handles.

struct KeyManagerReleaser {
    void operator()(KeyManager::KeyManager* km) const noexcept { km->Release(); }
};
using KeyManagerPtr = std::unique_ptr<KeyManager::KeyManager, KeyManagerReleaser>;
using EncryptorPtr = std::unique_ptr<KeyManager::EncryptorWrapper>;
using BinaryPtr = std::unique_ptr<VDataType::Binary>;

struct WriteStreamReleaser {
    void operator()(VSerialization::WriteBlockStream* s) const noexcept { s->Release(); }
};
struct ReadStreamReleaser {
    void operator()(VSerialization::ReadBlockStream* s) const noexcept { s->Release(); }
};
using WriteStreamPtr = std::unique_ptr<VSerialization::WriteBlockStream, WriteStreamReleaser>;
using ReadStreamPtr = std::unique_ptr<VSerialization::ReadBlockStream, ReadStreamReleaser>;

inline std::wstring GuidText(const GUID& id) { return VBase::Guid2String(id).str(); }

inline GUID NewGuid() {
    GUID id;
    VBase::CreateGUID(id);
    return id;
}

inline std::string Str(const VDataType::Binary& b) {
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

inline BinaryPtr MakeBinary(const std::string& bytes) {
    return BinaryPtr(VDataType::CreateBinary(bytes.data(), bytes.size(), nullptr));
}

// Bytes that are not all alike, so that a misplaced or dropped chunk shows.
inline std::string Pattern(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// ---------------------------------------------------------------------------
// A key store on real files: a key file, a store and a first key manager that
// holds one key. Further key managers on the same store come from Open().

class KeyStore {
public:
    KeyStore() {
        keyPath_ = dir_ / "master.key";
        storePath_ = dir_ / "keys.store";
        vtkm_test::WriteFile(keyPath_, "key file bytes for the encryptor tests");
        km_ = Open();
        VDataType::DateTime now = VDataType::DateTime::NowUtc();
        if (km_->SetKeyStoreTimestamp(now) != S_OK) throw std::runtime_error("SetKeyStoreTimestamp");
        key_ = CreateKey();
    }

    // A new, initialised key manager on the store and key file.
    KeyManagerPtr Open() const {
        KeyManager::KeyManager* raw = nullptr;
        if (KeyManager::CreateKeyManager(&raw, storePath_.wstring().c_str(), keyPath_.wstring().c_str()) != S_OK) {
            throw std::runtime_error("CreateKeyManager");
        }
        KeyManagerPtr km(raw);
        if (km->Initialize(false) != S_OK) throw std::runtime_error("Initialize");
        return km;
    }

    // A new key in the first key manager, saved to the store.
    GUID CreateKey() {
        const GUID id = NewGuid();
        const KeyManager::KeyIdentifier identifier{GuidText(id), 1};
        std::uint32_t status = 0;
        std::wstring echoed;
        if (km_->CreateKey(2, &identifier, &status, &echoed) != S_OK) throw std::runtime_error("CreateKey");
        return id;
    }

    void DeleteKey(const GUID& id) {
        const std::wstring text = GuidText(id);
        std::wstring echoed;
        if (km_->DeleteKey(&text, &echoed) != S_OK) throw std::runtime_error("DeleteKey");
    }

    // The 32 key bytes that the first key manager hands out for `id`.
    std::vector<unsigned char> KeyBytes(const GUID& id) const {
        const std::wstring text = GuidText(id);
        std::uint32_t status = 0;
        std::wstring echoed;
        KeyManager::KeyMaterial material{};
        if (km_->GetKey(&text, &status, &echoed, &material) != S_OK) throw std::runtime_error("GetKey");
        std::vector<unsigned char> bytes(material.keyBytes, material.keyBytes + material.keyLength);
        std::free(material.keyBytes);
        return bytes;
    }

    EncryptorPtr Encryptor(const GUID& id, const wchar_t* legacyPassword = nullptr) const {
        return Encryptor(km_.get(), id, legacyPassword);
    }
    static EncryptorPtr Encryptor(KeyManager::KeyManager* km, const GUID& id, const wchar_t* legacyPassword = nullptr) {
        EncryptorPtr e(KeyManager::CreateEncryptorDecryptorW(id, km, legacyPassword));
        if (!e) throw std::runtime_error("CreateEncryptorDecryptorW");
        return e;
    }

    KeyManager::KeyManager* km() const { return km_.get(); }
    const GUID& key() const { return key_; }
    const vtkm_test::TempDir& dir() const { return dir_; }
    std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

private:
    vtkm_test::TempDir dir_;
    std::filesystem::path keyPath_;
    std::filesystem::path storePath_;
    KeyManagerPtr km_;
    GUID key_{};
};

// ---------------------------------------------------------------------------
// What an operation threw.

enum class Thrown { Nothing, BadEncryption, BadDecryption, OtherMessage };

inline const char* ThrownName(Thrown t) {
    switch (t) {
        case Thrown::Nothing:
            return "nothing";
        case Thrown::BadEncryption:
            return "BadEncryption";
        case Thrown::BadDecryption:
            return "BadDecryption";
        case Thrown::OtherMessage:
            return "another message";
    }
    return "?";
}

struct Outcome {
    Thrown thrown = Thrown::Nothing;
    VBase::Message message;
};

template <class F>
Outcome Catch(F&& f) {
    Outcome outcome;
    try {
        f();
    } catch (const VBase::ExceptionImpl<VEncryptor::BadEncryptionException>& e) {
        outcome.thrown = Thrown::BadEncryption;
        outcome.message = e;
    } catch (const VBase::ExceptionImpl<VEncryptor::BadDecryptionException>& e) {
        outcome.thrown = Thrown::BadDecryption;
        outcome.message = e;
    } catch (const VBase::Message& e) {
        outcome.thrown = Thrown::OtherMessage;
        outcome.message = e;
    }
    return outcome;
}

// An encryptor's own error: the type, domain MESSAGE_DOMAIN_UNKNOWN, id -1 and
// the exact text.
inline void ExpectEncryptorError(const Outcome& outcome, Thrown type, const std::wstring& text) {
    EXPECT_EQ(ThrownName(outcome.thrown), std::string(ThrownName(type)));
    EXPECT_EQ(outcome.message.GetDomain(), VBase::MESSAGE_DOMAIN_UNKNOWN);
    EXPECT_EQ(outcome.message.GetID(), -1);
    EXPECT_EQ(outcome.message.GetText(), text);
}

// The texts of the encryptors' failures.
inline const std::wstring kEncryptionDisabled = L"Encryption is currently disabled";
inline const std::wstring kNoEncryptionKey = L"Unable to retrieve encryption key";
inline const std::wstring kNoDecryptionKey = L"Unable to retrieve decryption key";
inline const std::wstring kNoAesEncryptor = L"Encryptor: Error creating AES256 Encryptor";
inline const std::wstring kCorrupted = L"Corrupted data.";
inline const std::wstring kLegacyKeyRequired = L"Unable to decrypt data: Legacy key required";
inline const std::wstring kNoKeyManager = L"Encryptor: No key manager.";
inline const std::wstring kDataDecryptionFailed =
    L"Decryption failed. Either the encrypted data may have been modified or the decryption key is different "
    L"from the encryption key.";
inline const std::wstring kFileDecryptionFailed =
    L"Decryption failed. Either the encrypted file may have been modified or the decryption key is different "
    L"from the encryption key.";

// ---------------------------------------------------------------------------
// Ciphertexts made directly with the encryption service.

inline std::vector<unsigned char> EncryptWithKey(const std::vector<unsigned char>& key, const std::string& plain) {
    std::unique_ptr<VEncryptor::AESEncryptorDecryptor> aes(
        VEncryptor::CreateAESEncryptorDecryptor(key.data(), key.size(), VEncryptor::AES_ENCRYPTION_VERSION_3));
    if (!aes) throw std::runtime_error("CreateAESEncryptorDecryptor");
    std::size_t length = 0;
    unsigned char* out = aes->EncryptBuffer(plain.data(), plain.size(), &length);
    if (!out) throw std::runtime_error("EncryptBuffer");
    std::vector<unsigned char> result(out, out + length);
    std::free(out);
    return result;
}

// The plaintext of one buffer ciphertext, or nullopt when it does not decrypt.
inline std::optional<std::string> DecryptWithKey(const std::vector<unsigned char>& key, const void* data,
                                                 std::size_t size) {
    std::unique_ptr<VEncryptor::AESEncryptorDecryptor> aes(
        VEncryptor::CreateAESEncryptorDecryptor(key.data(), key.size(), VEncryptor::AES_ENCRYPTION_VERSION_3));
    if (!aes) throw std::runtime_error("CreateAESEncryptorDecryptor");
    std::size_t length = 0;
    unsigned char* out = aes->DecryptBuffer(data, size, &length);
    if (!out) return std::nullopt;
    std::string result(reinterpret_cast<char*>(out), length);
    std::free(out);
    return result;
}

// ---------------------------------------------------------------------------
// Stream forms made by hand, right or wrong in chosen places.

struct ChunkSpec {
    std::vector<unsigned char> ciphertext;
    std::uint16_t type = 3;
    // The stored ciphertext length when it is to differ from the bytes.
    std::optional<std::uint64_t> storedLength;
};

struct FormSpec {
    std::string tag = kTag;
    std::uint16_t payloadType = 1;
    std::uint16_t headerType = 2;
    std::uint32_t chunkSize = kChunkSize;
    // The stored chunk count when it is to differ from chunks.size().
    std::optional<std::uint32_t> chunkCount;
    std::vector<ChunkSpec> chunks;
};

// The bytes of a block stream written as the stream form `formSpec` describes.
inline BinaryPtr BuildForm(const FormSpec& formSpec) {
    WriteStreamPtr out(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    out->WriteString(formSpec.tag.c_str());
    out->BeginBlock(formSpec.payloadType);
    out->BeginBlock(formSpec.headerType);
    out->WriteUInt32(formSpec.chunkSize);
    out->WriteUInt32(formSpec.chunkCount ? *formSpec.chunkCount : static_cast<std::uint32_t>(formSpec.chunks.size()));
    out->EndBlock();
    for (const ChunkSpec& chunk : formSpec.chunks) {
        out->BeginBlock(chunk.type);
        out->WriteUInt64(chunk.storedLength ? *chunk.storedLength : chunk.ciphertext.size());
        out->WriteBytes(chunk.ciphertext.data(), static_cast<std::uint32_t>(chunk.ciphertext.size()));
        out->EndBlock();
    }
    out->EndBlock();
    return BinaryPtr(out->GetContents());
}

// What a stream form holds, read with the serialization service.
struct ParsedForm {
    std::string tag;
    std::uint32_t chunkSize = 0;
    std::uint32_t chunkCount = 0;
    std::vector<std::vector<unsigned char>> chunks;
};

inline ParsedForm ParseForm(const VDataType::Binary& bytes) {
    ReadStreamPtr in(VSerialization::ConvertBinary2ReadBlockStream(
        VDataType::CreateBinary(bytes.GetData(), bytes.GetSize(), nullptr), nullptr));
    ParsedForm form;
    form.tag = in->ReadString().str();
    EXPECT_EQ(in->BeginBlock(), 1);
    EXPECT_EQ(in->BeginBlock(), 2);
    form.chunkSize = in->ReadUInt32();
    form.chunkCount = in->ReadUInt32();
    in->EndBlock();
    for (std::uint32_t i = 0; i < form.chunkCount; ++i) {
        EXPECT_EQ(in->BeginBlock(), 3);
        const std::uint64_t length = in->ReadUInt64();
        std::vector<unsigned char> chunk(length);
        in->ReadBytes(chunk.data(), static_cast<std::uint32_t>(length));
        in->EndBlock();
        form.chunks.push_back(std::move(chunk));
    }
    in->EndBlock();
    EXPECT_EQ(in->BytesRemaining(), 0);
    return form;
}

// The stream form of `plaintext` under `key` with chunk size `cs`, made by
// the library's writer, as a description that a test can change.
inline FormSpec FormOf(const std::vector<unsigned char>& key, const std::string& plaintext,
                       std::uint32_t cs = kChunkSize) {
    auto stream = VEncryptor::detail::ContainerStream::Create(key.data(), key.size());
    if (!stream) throw std::runtime_error("ContainerStream::Create");
    WriteStreamPtr out(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    KeyManager::WriteStreamForm(*stream, nullptr, reinterpret_cast<const unsigned char*>(plaintext.data()),
                                plaintext.size(), cs, *out);
    const ParsedForm parsed = ParseForm(*BinaryPtr(out->GetContents()));
    FormSpec formSpec;
    formSpec.chunkSize = parsed.chunkSize;
    for (const auto& chunk : parsed.chunks) formSpec.chunks.push_back({chunk, 3, std::nullopt});
    return formSpec;
}

// A read stream over a copy of `bytes`.
inline ReadStreamPtr ReadStreamOver(const std::string& bytes) {
    return ReadStreamPtr(VSerialization::ConvertBinary2ReadBlockStream(
        VDataType::CreateBinary(bytes.data(), bytes.size(), nullptr), nullptr));
}

// ---------------------------------------------------------------------------
// Test doubles.

// A write stream whose contents are fixed bytes, or none at all; the
// encryptors only ask a plaintext stream for its contents.
class FixedContentsStream : public VSerialization::WriteBlockStream {
public:
    explicit FixedContentsStream(std::optional<std::string> contents) : contents_(std::move(contents)) {}
    void WriteGUID(const ::GUID&) override { Unexpected(); }
    void WriteUInt64(std::uint64_t) override { Unexpected(); }
    void WriteUInt32(std::uint32_t) override { Unexpected(); }
    void WriteInt32(std::int32_t) override { Unexpected(); }
    void WriteString(const char*) override { Unexpected(); }
    void WriteBytes(const void*, std::uint32_t) override { Unexpected(); }
    VDataType::Binary* GetContents() override {
        ++contentsCalls;
        return contents_ ? VDataType::CreateBinary(contents_->data(), contents_->size(), nullptr) : nullptr;
    }
    void Release() override { Unexpected(); }
    void BeginBlock(std::uint16_t) override { Unexpected(); }
    void EndBlock() override { Unexpected(); }

    int contentsCalls = 0;

private:
    static void Unexpected() { ADD_FAILURE() << "the encryptor wrote into its plaintext stream"; }
    std::optional<std::string> contents_;
};

// A read stream that passes every call to a stream over `bytes` and counts the
// calls of the failure operation.
class CountingReadStream : public VSerialization::ReadBlockStream {
public:
    explicit CountingReadStream(const std::string& bytes) : inner_(ReadStreamOver(bytes)) {}
    explicit CountingReadStream(const VDataType::Binary& bytes) : inner_(ReadStreamOver(Str(bytes))) {}
    ::GUID ReadGUID() override { return inner_->ReadGUID(); }
    std::uint64_t ReadUInt64() override { return inner_->ReadUInt64(); }
    std::uint32_t ReadUInt32() override { return inner_->ReadUInt32(); }
    std::int32_t ReadInt32() override { return inner_->ReadInt32(); }
    void ReadBytes(void* buffer, std::uint32_t count) override { inner_->ReadBytes(buffer, count); }
    VBase::ReturnString ReadString() override { return inner_->ReadString(); }
    void Fail() override {
        ++failCalls;
        inner_->Fail();
    }
    std::int64_t BytesRemaining() override { return inner_->BytesRemaining(); }
    void Release() override { ADD_FAILURE() << "the encryptor released its input stream"; }
    std::uint16_t BeginBlock() override { return inner_->BeginBlock(); }
    void EndBlock() override { inner_->EndBlock(); }

    int failCalls = 0;

private:
    ReadStreamPtr inner_;
};

// A contract that grants its first `grants` requests and refuses the rest,
// recording every request and commit.
class CountingContract : public VBase::MemoryContract {
public:
    explicit CountingContract(std::size_t grants) : grants_(grants) {}
    int Request(std::uint32_t bytes) override {
        requests.push_back(bytes);
        return requests.size() <= grants_ ? 0 : 1;
    }
    void Commit(std::uint32_t bytes) override { commits.push_back(bytes); }

    std::vector<std::uint32_t> requests;
    std::vector<std::uint32_t> commits;

private:
    std::size_t grants_;
};

// A contract that grants memory up to a total of `budget` bytes.
class BudgetContract : public VBase::MemoryContract {
public:
    explicit BudgetContract(std::uint64_t budget) : budget_(budget) {}
    int Request(std::uint32_t bytes) override {
        if (granted_ + bytes > budget_) return 1;
        granted_ += bytes;
        return 0;
    }
    void Commit(std::uint32_t) override {}

private:
    std::uint64_t budget_;
    std::uint64_t granted_ = 0;
};

// ---------------------------------------------------------------------------
// Stream operations in one call.

// The contents of EncryptStream's output for a plaintext stream with
// `contents` (the fixed-contents double), or a failure of the test.
inline BinaryPtr EncryptContents(KeyManager::EncryptorWrapper& e, const std::string& contents) {
    FixedContentsStream plain(contents);
    VSerialization::WriteBlockStream* encrypted = nullptr;
    const HRESULT hr = e.EncryptStream(&plain, &encrypted, nullptr);
    EXPECT_EQ(hr, S_OK);
    if (!encrypted) return nullptr;
    WriteStreamPtr owned(encrypted);
    return BinaryPtr(owned->GetContents());
}

inline bool Exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace enc_test
