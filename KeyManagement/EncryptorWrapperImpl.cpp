#include "KeyManagement/EncryptorWrapperImpl.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "FileSystem/FileSystemUtils.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/File.h"
#include "services/TextCodec.h"

namespace KeyManager {
namespace {

constexpr char kPayloadTag[] = "VLTN_ENCRYPT_VER_10";
constexpr std::uint16_t kPayloadBlock = 1;
constexpr std::uint16_t kHeaderBlock = 2;
constexpr std::uint16_t kChunkBlock = 3;
constexpr wchar_t kTemporarySuffix[] = L".deccipher";
// The status with which GetKey hands out a key.
constexpr std::uint32_t kKeyStatusPresent = 2;

// The most ciphertext bytes that one chunk of `chunkSize` plaintext bytes can
// take in the AES container: preamble, salt and commitment, then 16-byte tags
// on every 16384 bytes and on the final, shorter chunk. A stored length above
// it is refused before anything is allocated for it.
std::uint64_t MaxChunkCiphertext(std::uint64_t chunkSize) {
    return 4 + 24 + 32 + chunkSize + (chunkSize / 16384 + 1) * 16;
}

[[noreturn]] void ThrowBadEncryption(const wchar_t* text) {
    VBase::Message message;
    message.SetDomainAndID(VBase::MESSAGE_DOMAIN_UNKNOWN, -1);
    message.SetMessage(text);
    throw VBase::ExceptionImpl<VEncryptor::BadEncryptionException>(message);
}

[[noreturn]] void ThrowBadDecryption(const wchar_t* text) {
    VBase::Message message;
    message.SetDomainAndID(VBase::MESSAGE_DOMAIN_UNKNOWN, -1);
    message.SetMessage(text);
    throw VBase::ExceptionImpl<VEncryptor::BadDecryptionException>(message);
}

constexpr wchar_t kEncryptionDisabled[] = L"Encryption is currently disabled";
constexpr wchar_t kNoEncryptionKey[] = L"Unable to retrieve encryption key";
constexpr wchar_t kNoDecryptionKey[] = L"Unable to retrieve decryption key";
constexpr wchar_t kNoAesEncryptor[] = L"Encryptor: Error creating AES256 Encryptor";
constexpr wchar_t kEncryptionError[] = L"Encryption error. The plaintext size may have exceeded limit";
constexpr wchar_t kCorrupted[] = L"Corrupted data.";
constexpr wchar_t kLegacyKeyRequired[] = L"Unable to decrypt data: Legacy key required";
constexpr wchar_t kNoKeyManager[] = L"Encryptor: No key manager.";
constexpr wchar_t kDataDecryptionFailed[] =
    L"Decryption failed. Either the encrypted data may have been modified or the decryption key is different "
    L"from the encryption key.";
constexpr wchar_t kFileDecryptionFailed[] =
    L"Decryption failed. Either the encrypted file may have been modified or the decryption key is different "
    L"from the encryption key.";
constexpr wchar_t kChunkTooLarge[] =
    L"encrypted binary chunk size is larger than the max supported size on current platform";

struct BinaryDeleter {
    void operator()(VDataType::Binary* b) const noexcept { delete b; }
};
using BinaryPtr = std::unique_ptr<VDataType::Binary, BinaryDeleter>;

// A buffer from malloc; wiped before it is freed when it held plaintext.
class MallocBuffer {
public:
    MallocBuffer() = default;
    MallocBuffer(unsigned char* data, std::size_t size, bool secret) : data_(data), size_(size), secret_(secret) {}
    MallocBuffer(const MallocBuffer&) = delete;
    MallocBuffer& operator=(const MallocBuffer&) = delete;
    ~MallocBuffer() {
        if (data_ && secret_) OPENSSL_cleanse(data_, size_);
        std::free(data_);
    }
    unsigned char* Get() const noexcept { return data_; }
    std::size_t Size() const noexcept { return size_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    bool secret_ = false;
};

struct WriteStreamReleaser {
    void operator()(VSerialization::WriteBlockStream* s) const noexcept { s->Release(); }
};
struct ReadStreamReleaser {
    void operator()(VSerialization::ReadBlockStream* s) const noexcept { s->Release(); }
};
struct CollectionReleaser {
    void operator()(VDataType::BinaryCollection* c) const noexcept { c->Release(); }
};

// Calls the input stream's failure operation once, unless dismissed.
class FailOnExit {
public:
    explicit FailOnExit(VSerialization::ReadBlockStream* stream) : stream_(stream) {}
    FailOnExit(const FailOnExit&) = delete;
    FailOnExit& operator=(const FailOnExit&) = delete;
    ~FailOnExit() {
        if (stream_) stream_->Fail();
    }
    void Dismiss() noexcept { stream_ = nullptr; }

private:
    VSerialization::ReadBlockStream* stream_;
};

// Memory for one chunk's ciphertext, asked of the caller's contract first.
// Null when the contract refuses.
std::unique_ptr<unsigned char[]> TakeChunkMemory(std::uint64_t length, VBase::MemoryContract* contract) {
    const auto count = static_cast<std::uint32_t>(length);
    if (contract && contract->Request(count) != 0) return nullptr;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[length == 0 ? 1 : length]);
    if (contract) contract->Commit(count);
    return buffer;
}

// Commits the output. A failed close counts as closed, so the object's
// DeleteOnDestroy no longer acts; the caller sees a failure, and no output
// may stay behind it.
void CommitOutput(VFileSystem::WriteableFile& output) {
    try {
        output.Close();
    } catch (const VBase::Message&) {
        VFileSystem::RemoveFile(output.GetName(), nullptr);
        throw;
    }
}

std::string Utf8Path(const wchar_t* path) { return VText::WideToUtf8(path); }

// True when a failed look at a path means that it names no file at all.
bool NamesNoFile(std::uint32_t error) {
    return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound ||
           error == platform::kErrorInvalidName || error == platform::kErrorFilenameExcedRange ||
           error == platform::kErrorCantResolveFilename;
}

// S_OK when the output path does not name the input file; E_INVALIDARG when
// both name one file; E_FAIL when that cannot be told (a path that cannot be
// looked at although it may name a file), so that a failing check never lets
// the output destroy the input.
HRESULT CheckOutputIsNotInput(const wchar_t* input, const wchar_t* output) {
    const wchar_t* paths[2] = {input, output};
    platform::FileIdentity identity[2];
    for (int i = 0; i < 2; ++i) {
        if (!platform::GetPathIdentity(Utf8Path(paths[i]).c_str(), &identity[i])) {
            return NamesNoFile(platform::GetLastError()) ? S_OK : E_FAIL;
        }
    }
    return identity[0].SameFileAs(identity[1]) ? E_INVALIDARG : S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------

void OwnedKey::Adopt(unsigned char* bytes, std::size_t length, std::size_t blockSize) {
    Reset();
    bytes_ = bytes;
    length_ = length;
    blockSize_ = blockSize;
}

void OwnedKey::Reset() noexcept {
    if (bytes_) {
        OPENSSL_cleanse(bytes_, blockSize_);
        std::free(bytes_);
    }
    bytes_ = nullptr;
    length_ = 0;
    blockSize_ = 0;
}

EncryptorWrapper::~EncryptorWrapper() = default;

EncryptorWrapperImpl::EncryptorWrapperImpl(GUID keyGuid, KeyManager* keyManager, const wchar_t* legacyPassword)
    : keyGuid(keyGuid), keyManager(keyManager) {
    if (keyManager) keyManager->AddRef();
    if (legacyPassword) legacyEncryptor.reset(VEncryptor::CreateRIPEMD160EncryptorDecryptor(legacyPassword));
}

EncryptorWrapperImpl::~EncryptorWrapperImpl() {
    legacyEncryptor.reset();
    aesEncryptor.reset();
    if (KeyManager* km = keyManager) {
        keyManager = nullptr;
        km->Release();
    }
}

std::int32_t EncryptorWrapperImpl::ParseTextSignature(const wchar_t* text) {
    if (!text) return -3;
    std::size_t length = 0;
    while (text[length] != L'\0' && length <= 8) ++length;
    if (length <= 8) return -3;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto c = static_cast<unsigned char>(static_cast<std::uint32_t>(text[i]) & 0xFF);
        std::uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -3;
        }
        value = value << 4 | digit;
    }
    if (value == 0xFFFFFFFFu) return -3;
    if (value <= 2) return static_cast<std::int32_t>(value);
    return -1;
}

HRESULT EncryptorWrapperImpl::RetrieveKey(OwnedKey& key) {
    const std::wstring idText = VBase::Guid2String(keyGuid).str();
    std::uint32_t status = 0;
    std::wstring keyId;
    KeyMaterial material{};
    const HRESULT hr = keyManager->GetKey(&idText, &status, &keyId, &material);
    if (hr != S_OK) return hr;
    key.Adopt(material.keyBytes, material.keyLength, static_cast<std::size_t>(material.keyLength) + 1);
    if (status != kKeyStatusPresent || material.keyLength != 32 || !material.keyBytes) {
        key.Reset();
        return E_FAIL;
    }
    return S_OK;
}

bool EncryptorWrapperImpl::MakeAesEncryptor(const OwnedKey& key) {
    VEncryptor::AESEncryptorDecryptor* made =
        VEncryptor::CreateAESEncryptorDecryptor(key.Data(), key.Length(), VEncryptor::AES_ENCRYPTION_VERSION_3);
    if (made != aesEncryptor.get()) aesEncryptor.reset(made);
    return aesEncryptor != nullptr;
}

// ---------------------------------------------------------------------------
// Strings

VBase::ReturnWString EncryptorWrapperImpl::EncryptString(const wchar_t* plaintext, std::uint32_t signature) {
    if (!keyManager || keyManager->IsEncryptionDisabled(nullptr)) ThrowBadEncryption(kEncryptionDisabled);
    OwnedKey key;
    if (RetrieveKey(key) != S_OK) ThrowBadEncryption(kNoEncryptionKey);
    if (!MakeAesEncryptor(key)) ThrowBadEncryption(kNoAesEncryptor);
    if (!plaintext) ThrowBadEncryption(L"Encryption error. No plaintext was given");

    std::vector<unsigned char> units;
    const bool encoded = VText::WideToUtf16Le(plaintext, units);
    BinaryPtr plain(VDataType::CreateBinary(units.data(), units.size(), nullptr));
    OPENSSL_cleanse(units.data(), units.size());
    if (!encoded) ThrowBadEncryption(L"Encryption error. The plaintext holds a character that UTF-16 cannot encode");

    std::size_t length = 0;
    unsigned char* sealed = aesEncryptor->EncryptBuffer(plain->GetData(), plain->GetSize(), &length);
    MallocBuffer ciphertext(sealed, length, false);
    if (!ciphertext.Get()) ThrowBadEncryption(kEncryptionError);
    BinaryPtr wrapped(VDataType::CreateBinary(ciphertext.Get(), length, nullptr));
    return VEncryptor::HexEncodeWithSignature(*wrapped, signature, true, false);
}

VBase::ReturnWString EncryptorWrapperImpl::DecryptString(const wchar_t* text) {
    if (!text) ThrowBadDecryption(kCorrupted);
    const std::int32_t signature = ParseTextSignature(text);
    if (signature == 0 || signature == 1) {
        if (!legacyEncryptor) ThrowBadDecryption(kLegacyKeyRequired);
        return legacyEncryptor->DecryptText(text);
    }
    if (!keyManager) ThrowBadDecryption(kNoKeyManager);
    BinaryPtr ciphertext(VEncryptor::HexDecodeWithSignature(text, true));
    OwnedKey key;
    if (RetrieveKey(key) != S_OK) ThrowBadDecryption(kNoEncryptionKey);
    if (!MakeAesEncryptor(key)) ThrowBadDecryption(kNoAesEncryptor);
    std::size_t length = 0;
    // The result is taken first: the buffer must know its length to wipe it.
    unsigned char* opened = aesEncryptor->DecryptBuffer(ciphertext->GetData(), ciphertext->GetSize(), &length);
    MallocBuffer plain(opened, length, true);
    if (!plain.Get()) ThrowBadDecryption(kDataDecryptionFailed);
    std::wstring result;
    VText::Utf16LeToWide(plain.Get(), length - length % 2, result);
    VBase::ReturnWString out(result);
    OPENSSL_cleanse(result.data(), result.size() * sizeof(wchar_t));
    return out;
}

// ---------------------------------------------------------------------------
// Streams

HRESULT EncryptorWrapperImpl::EncryptStream(VSerialization::WriteBlockStream* plain,
                                            VSerialization::WriteBlockStream** encrypted,
                                            VBase::MemoryContract* contract) {
    if (!plain || !encrypted) return E_INVALIDARG;
    if (!keyManager || keyManager->IsEncryptionDisabled(nullptr)) ThrowBadEncryption(kEncryptionDisabled);
    OwnedKey key;
    if (RetrieveKey(key) != S_OK) ThrowBadEncryption(kNoEncryptionKey);
    if (!MakeAesEncryptor(key)) ThrowBadEncryption(kNoAesEncryptor);

    BinaryPtr contents(plain->GetContents());
    if (!contents) return S_FALSE;
    std::unique_ptr<VSerialization::WriteBlockStream, WriteStreamReleaser> out(
        VSerialization::CreateSafeWriteBlockStream(contract, VSerialization::BLOCK_STREAM_VERSION));
    if (!out) return E_OUTOFMEMORY;

    const std::size_t chunkSize = aesEncryptor->GetMaxChunkSize();
    const std::size_t size = contents->GetSize();
    const std::uint64_t chunkCount = size / chunkSize + (size % chunkSize != 0 ? 1 : 0);
    if (chunkCount > std::numeric_limits<std::uint32_t>::max()) ThrowBadEncryption(kEncryptionError);

    out->WriteString(kPayloadTag);
    out->BeginBlock(kPayloadBlock);
    out->BeginBlock(kHeaderBlock);
    out->WriteUInt32(static_cast<std::uint32_t>(chunkSize));
    out->WriteUInt32(static_cast<std::uint32_t>(chunkCount));
    out->EndBlock();
    const unsigned char* next = contents->GetData();
    std::size_t remaining = size;
    for (std::uint64_t i = 0; i < chunkCount && remaining > 0; ++i) {
        const std::size_t n = remaining < chunkSize ? remaining : chunkSize;
        out->BeginBlock(kChunkBlock);
        std::size_t length = 0;
        unsigned char* sealed = aesEncryptor->EncryptBuffer(next, n, &length);
        MallocBuffer ciphertext(sealed, length, false);
        if (!ciphertext.Get() || length > std::numeric_limits<std::uint32_t>::max()) {
            ThrowBadEncryption(kEncryptionError);
        }
        out->WriteUInt64(length);
        out->WriteBytes(ciphertext.Get(), static_cast<std::uint32_t>(length));
        out->EndBlock();
        next += n;
        remaining -= n;
    }
    out->EndBlock();
    *encrypted = out.release();
    return S_OK;
}

HRESULT EncryptorWrapperImpl::DecryptStream(VSerialization::ReadBlockStream* encrypted,
                                            VSerialization::ReadBlockStream** plain,
                                            VBase::MemoryContract* contract, const char* key, const char* tag) {
    if (!encrypted || !plain) return E_INVALIDARG;
    *plain = nullptr;
    if (!keyManager) ThrowBadDecryption(kNoKeyManager);
    FailOnExit failOnExit(encrypted);

    // A stream that is not a block stream at all is a stream with another
    // tag.
    std::string found;
    try {
        found = encrypted->ReadString().str();
    } catch (const VSerialization::ReadStreamException&) {
        return E_FAIL;
    }
    if (found != (tag ? tag : kPayloadTag)) return E_FAIL;

    OwnedKey ownedKey;
    if (key) {
        const std::size_t length = std::strlen(key);
        auto* copy = static_cast<unsigned char*>(std::malloc(length + 1));
        if (!copy) return E_OUTOFMEMORY;
        std::memcpy(copy, key, length + 1);
        ownedKey.Adopt(copy, length, length + 1);
    } else if (RetrieveKey(ownedKey) != S_OK) {
        ThrowBadDecryption(kNoDecryptionKey);
    }
    if (!MakeAesEncryptor(ownedKey)) ThrowBadDecryption(kNoAesEncryptor);

    std::unique_ptr<VDataType::BinaryCollection, CollectionReleaser> collection(VDataType::CreateBinaryCollection());
    if (encrypted->BeginBlock() != kPayloadBlock || encrypted->BeginBlock() != kHeaderBlock) return E_FAIL;
    const std::uint32_t chunkSize = encrypted->ReadUInt32();
    if (aesEncryptor->GetMaxChunkSize() < chunkSize) ThrowBadDecryption(kChunkTooLarge);
    const std::uint32_t chunkCount = encrypted->ReadUInt32();
    encrypted->EndBlock();

    for (std::uint32_t i = 0; i < chunkCount; ++i) {
        if (encrypted->BeginBlock() != kChunkBlock) return E_FAIL;
        const std::uint64_t length = encrypted->ReadUInt64();
        if (length > MaxChunkCiphertext(chunkSize)) ThrowBadDecryption(kFileDecryptionFailed);
        std::unique_ptr<unsigned char[]> ciphertext = TakeChunkMemory(length, contract);
        if (!ciphertext) return E_OUTOFMEMORY;
        encrypted->ReadBytes(ciphertext.get(), static_cast<std::uint32_t>(length));
        std::size_t plainLength = 0;
        unsigned char* opened = aesEncryptor->DecryptBuffer(ciphertext.get(), length, &plainLength);
        MallocBuffer plainChunk(opened, plainLength, true);
        if (!plainChunk.Get()) ThrowBadDecryption(kFileDecryptionFailed);
        collection->Append(VDataType::CreateBinary(plainChunk.Get(), plainLength, nullptr));
        encrypted->EndBlock();
    }
    encrypted->EndBlock();

    VSerialization::ReadBlockStream* result =
        VSerialization::ConvertBinaryCollection2ReadBlockStream(collection.release(), contract);
    if (!result) return E_OUTOFMEMORY;
    failOnExit.Dismiss();
    *plain = result;
    return S_OK;
}

HRESULT EncryptorWrapperImpl::DecryptStream(VSerialization::ReadBlockStream* encrypted,
                                            VSerialization::ReadBlockStream** plain,
                                            VBase::MemoryContract* contract) {
    return static_cast<EncryptorWrapper*>(this)->DecryptStream(encrypted, plain, contract, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Files

HRESULT EncryptorWrapperImpl::EncryptFile(const wchar_t* inputPath, const wchar_t* outputPath) {
    if (!inputPath || !outputPath) return E_INVALIDARG;
    if (!keyManager || keyManager->IsEncryptionDisabled(nullptr)) return E_FAIL;
    OwnedKey key;
    const HRESULT hr = RetrieveKey(key);
    if (hr != S_OK) return hr;
    if (!MakeAesEncryptor(key)) return E_FAIL;
    // Writing the output would destroy the input before it was read.
    if (const HRESULT same = CheckOutputIsNotInput(inputPath, outputPath); same != S_OK) return same;

    // The header's bytes, made by a memory stream so that the output is
    // written only once its exclusive lock is held.
    std::unique_ptr<VSerialization::WriteBlockStream, WriteStreamReleaser> header(
        VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    if (!header) return E_OUTOFMEMORY;
    header->WriteString(kPayloadTag);
    header->BeginBlock(kPayloadBlock);
    header->BeginBlock(kHeaderBlock);
    header->WriteUInt32(0);
    header->WriteUInt32(0);
    header->EndBlock();
    header->EndBlock();
    BinaryPtr headerBytes(header->GetContents());
    if (!headerBytes) return E_OUTOFMEMORY;

    VFileSystem::ReadableFilePtr input = VFileSystem::CreateReadableFile(inputPath);
    VFileSystem::ReadLockGuard inputLock(input.get(), VFileSystem::LockWait::OneAttempt);
    if (!inputLock.IsLocked()) return E_FAIL;

    VFileSystem::WriteableFilePtr output = VFileSystem::CreateWriteableFile(outputPath, VFileSystem::DeleteOnDestroy);
    VFileSystem::WriteLockGuard outputLock(output.get(), VFileSystem::LockWait::OneAttempt);
    if (!outputLock.IsLocked()) {
        // Another user holds the output: leave it exactly as it is.
        output->Close();
        return E_FAIL;
    }
    output->Truncate();
    output->Write(headerBytes->GetData(), headerBytes->GetSize());
    aesEncryptor->EncryptFile(*input, *output);
    CommitOutput(*output);
    return S_OK;
}

HRESULT EncryptorWrapperImpl::DecryptFile(const wchar_t* inputPath, const wchar_t* outputPath,
                                          VBase::MemoryContract* contract) {
    if (!inputPath || !outputPath) return E_INVALIDARG;
    if (!keyManager) return E_FAIL;
    OwnedKey key;
    const HRESULT keyResult = RetrieveKey(key);
    if (keyResult != S_OK) return keyResult;
    if (!MakeAesEncryptor(key)) return E_FAIL;
    if (const HRESULT same = CheckOutputIsNotInput(inputPath, outputPath); same != S_OK) return same;

    VFileSystem::ReadableFilePtr input = VFileSystem::CreateReadableFile(inputPath);
    std::unique_ptr<VSerialization::ReadBlockStream, ReadStreamReleaser> stream(
        VSerialization::GetReadBlockStreamFromFile(input));
    if (!stream) return E_OUTOFMEMORY;

    // A file that is not a block stream at all is a file with another tag.
    std::string found;
    try {
        found = stream->ReadString().str();
    } catch (const VSerialization::ReadStreamException&) {
        return E_FAIL;
    }
    if (found != kPayloadTag) return E_FAIL;
    if (stream->BeginBlock() != kPayloadBlock || stream->BeginBlock() != kHeaderBlock) return E_FAIL;
    const std::uint32_t chunkSize = stream->ReadUInt32();
    if (aesEncryptor->GetMaxChunkSize() < chunkSize) return E_FAIL;
    const std::uint32_t chunkCount = stream->ReadUInt32();
    stream->EndBlock();

    VFileSystem::WriteableFilePtr output = VFileSystem::CreateWriteableFile(outputPath, VFileSystem::DeleteOnDestroy);
    VFileSystem::WriteLockGuard outputLock(output.get(), VFileSystem::LockWait::OneAttempt);
    if (!outputLock.IsLocked()) {
        output->Close();
        return E_FAIL;
    }
    HRESULT hr;
    if (chunkSize == 0 && chunkCount == 0) {
        stream->EndBlock();
        const std::int64_t remaining = stream->BytesRemaining();
        stream.reset();
        hr = DecryptFileBody(remaining, inputPath, *output);
    } else {
        hr = DecryptChunksToFile(*stream, chunkCount, contract, *output);
    }
    return FAILED(hr) ? hr : S_OK;
}

HRESULT EncryptorWrapperImpl::DecryptFileBody(std::int64_t remaining, const wchar_t* inputPath,
                                              VFileSystem::WriteableFile& output) {
    VFileSystem::ReadableFilePtr input = VFileSystem::CreateReadableFile(inputPath);
    VFileSystem::ReadLockGuard inputLock(input.get(), VFileSystem::LockWait::OneAttempt);
    if (!inputLock.IsLocked()) return E_FAIL;
    input->SetPosition(input->GetSize() - remaining);
    output.Truncate();
    aesEncryptor->DecryptFile(*input, output);
    CommitOutput(output);
    return S_OK;
}

HRESULT EncryptorWrapperImpl::DecryptChunksToFile(VSerialization::ReadBlockStream& stream, std::uint32_t chunkCount,
                                                  VBase::MemoryContract* contract,
                                                  VFileSystem::WriteableFile& output) {
    output.Truncate();
    const std::wstring temporaryPath = std::wstring(output.GetName()) + kTemporarySuffix;
    const std::uint64_t maxCiphertext = MaxChunkCiphertext(aesEncryptor->GetMaxChunkSize());
    for (std::uint32_t i = 0; i < chunkCount; ++i) {
        if (stream.BeginBlock() != kChunkBlock) return E_FAIL;
        const std::uint64_t length = stream.ReadUInt64();
        if (length > maxCiphertext) ThrowBadDecryption(kFileDecryptionFailed);
        std::unique_ptr<unsigned char[]> ciphertext = TakeChunkMemory(length, contract);
        if (!ciphertext) return E_OUTOFMEMORY;
        stream.ReadBytes(ciphertext.get(), static_cast<std::uint32_t>(length));
        stream.EndBlock();

        // The temporary file goes at the end of the iteration, whatever
        // happens in it, unless another user holds it: that file is theirs.
        struct RemoveTemporary {
            const std::wstring& path;
            bool keep = false;
            ~RemoveTemporary() {
                if (!keep) VFileSystem::RemoveFile(path.c_str(), nullptr);
            }
        } removeTemporary{temporaryPath};
        {
            VFileSystem::WriteableFilePtr temporary =
                VFileSystem::CreateWriteableFile(temporaryPath.c_str(), VFileSystem::DeleteOnDestroy);
            VFileSystem::WriteLockGuard lock(temporary.get(), VFileSystem::LockWait::OneAttempt);
            if (!lock.IsLocked()) {
                temporary->Close();
                removeTemporary.keep = true;
                return E_FAIL;
            }
            temporary->Truncate();
            temporary->Write(ciphertext.get(), length);
            temporary->Close();
        }
        VFileSystem::ReadableFilePtr temporaryInput = VFileSystem::CreateReadableFile(temporaryPath.c_str());
        VFileSystem::ReadLockGuard lock(temporaryInput.get(), VFileSystem::LockWait::OneAttempt);
        if (!lock.IsLocked()) return E_FAIL;
        aesEncryptor->DecryptFile(*temporaryInput, output);
    }
    stream.EndBlock();
    // The header block is not authenticated: a whole-file form whose chunk
    // size was changed reads as a stream form of no chunks followed by the
    // real ciphertext. Nothing may follow a stream form in its file.
    if (stream.BytesRemaining() != 0) return E_FAIL;
    CommitOutput(output);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Exports

EncryptorWrapper* CreateEncryptorDecryptorW(GUID keyGuid, KeyManager* keyManager, const wchar_t* legacyPassword) {
    if (!keyManager) return nullptr;
    bool exists = false;
    if (keyManager->HasKey(keyGuid, &exists) != S_OK || !exists) return nullptr;
    return new EncryptorWrapperImpl(keyGuid, keyManager, legacyPassword);
}

bool IsAESEncrypted(VDataType::Binary* data) {
    constexpr std::size_t kTagOffset = 24;
    constexpr std::size_t kTagLength = sizeof kPayloadTag - 1;
    if (!data || data->GetSize() < kTagOffset + kTagLength) return false;
    return std::memcmp(data->GetData() + kTagOffset, kPayloadTag, kTagLength) == 0;
}

bool IsAESEncrypted(VFileSystem::ReadableFile* file) {
    constexpr std::size_t kProbe = 44;
    if (!file || file->GetSize() < static_cast<std::int64_t>(kProbe)) return false;
    BinaryPtr probe(VDataType::CreateBinary(kProbe, nullptr));
    file->Read(probe->GetData(), kProbe);
    file->SetPosition(0);
    return IsAESEncrypted(probe.get());
}

}  // namespace KeyManager
