#include "KeyManagement/EncryptorWrapperImpl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "FileSystem/FileSystemUtils.h"
#include "FileSystem/Internal.h"
#include "KeyManagement/PayloadFormat.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "services/TextCodec.h"
#include "services/encryption/Errors.h"
#include "services/encryption/FileUnits.h"

namespace KeyManager {
namespace {

using VEncryptor::detail::ByteView;
using VEncryptor::detail::ContainerKind;
using VEncryptor::detail::ContainerStream;
using VEncryptor::detail::kCorruptedData;
using VEncryptor::detail::kDataDecryptionFailed;
using VEncryptor::detail::kFileDecryptionFailed;
using VEncryptor::detail::ThrowBadDecryption;
using VEncryptor::detail::ThrowBadEncryption;

// The status with which GetKey hands out a key.
constexpr std::uint32_t kKeyStatusPresent = KEY_STATUS_PRESENT;
constexpr std::size_t kKeySize = KEY_LENGTH_AES_256;

constexpr wchar_t kEncryptionDisabled[] = L"Encryption is currently disabled";
constexpr wchar_t kNoEncryptionKey[] = L"Unable to retrieve encryption key";
constexpr wchar_t kNoDecryptionKey[] = L"Unable to retrieve decryption key";
constexpr wchar_t kNoAesEncryptor[] = L"Encryptor: Error creating AES256 Encryptor";
constexpr wchar_t kEncryptionError[] = L"Encryption error. The plaintext size may have exceeded limit";
constexpr wchar_t kLegacyKeyRequired[] = L"Unable to decrypt data: Legacy key required";
constexpr wchar_t kNoKeyManager[] = L"Encryptor: No key manager.";

using BinaryPtr = VBase::StrongPtr<VDataType::Binary>;

// A buffer from malloc; wiped before it is freed when it held plaintext.
class MallocBuffer {
public:
    MallocBuffer() = default;
    MallocBuffer(unsigned char* data, std::size_t size, bool secret) : data_(data), size_(size), secret_(secret) {}
    MallocBuffer(const MallocBuffer&) = delete;
    MallocBuffer& operator=(const MallocBuffer&) = delete;
    ~MallocBuffer() {
        if (data_ && secret_) platform::Wipe(data_, size_);
        std::free(data_);
    }
    unsigned char* Get() const noexcept { return data_; }
    std::size_t Size() const noexcept { return size_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    bool secret_ = false;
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

// Asks the caller's contract for one chunk block's `length` bytes; false when
// it refuses.
bool GrantChunk(std::uint64_t length, VBase::MemoryContract* contract) {
    const auto count = static_cast<std::uint32_t>(length);
    if (contract && contract->Request(count) != 0) return false;
    if (contract) contract->Commit(count);
    return true;
}

// Memory for one chunk block's ciphertext of `length` bytes, granted by the
// caller's contract first. Null when the contract refuses.
BinaryPtr TakeChunkMemory(std::uint64_t length, VBase::MemoryContract* contract) {
    if (!GrantChunk(length, contract)) return BinaryPtr();
    return BinaryPtr(VDataType::CreateBinary(static_cast<std::size_t>(length), nullptr));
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

// True when a failed look at a path means that it names no file at all.
bool NamesNoFile(std::uint32_t error) {
    return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound ||
           error == platform::kErrorInvalidName || error == platform::kErrorFilenameExcedRange ||
           error == platform::kErrorCantResolveFilename;
}

// S_OK when the output path does not name the input file; E_INVALIDARG when
// both name one file; E_FAIL when that cannot be told (a path that cannot be
// looked at although it may name a file), so that a failing check never lets
// the output destroy the input. The paths are converted as the file layer
// converts them when it opens them, so that a name that is not UTF-8 names
// the same file here as there; one that cannot be converted names no file
// (its open reports it).
HRESULT CheckOutputIsNotInput(const wchar_t* input, const wchar_t* output) {
    const wchar_t* paths[2] = {input, output};
    platform::FileIdentity identity[2];
    for (int i = 0; i < 2; ++i) {
        std::string native;
        if (!VFileSystem::detail::ToNativePath(paths[i], &native)) return S_OK;
        if (!platform::GetPathIdentity(native.c_str(), &identity[i])) {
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
        platform::Wipe(bytes_, blockSize_);
        std::free(bytes_);
    }
    bytes_ = nullptr;
    length_ = 0;
    blockSize_ = 0;
}

EncryptorWrapper::~EncryptorWrapper() = default;

EncryptorWrapperImpl::EncryptorWrapperImpl(GUID keyGuid, KeyManager* keyManager, const wchar_t* legacyPassword)
    : keyGuid_(keyGuid), keyManager_(keyManager) {
    if (legacyPassword) legacyEncryptor_.reset(VEncryptor::CreateRIPEMD160EncryptorDecryptor(legacyPassword));
    // Last: nothing after it may throw, or the reference would never be
    // released (a constructor that throws runs no destructor).
    if (keyManager) keyManager->AddRef();
}

EncryptorWrapperImpl::~EncryptorWrapperImpl() {
    legacyEncryptor_.reset();
    aesEncryptor_.reset();
    if (KeyManager* km = keyManager_) {
        keyManager_ = nullptr;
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
    const std::wstring idText = VBase::Guid2String(keyGuid_).str();
    std::uint32_t status = 0;
    std::wstring keyId;
    KeyMaterial material{};
    const HRESULT hr = keyManager_->GetKey(&idText, &status, &keyId, &material);
    if (hr != S_OK) return hr;
    // GetKey hands out keyLength key bytes and a trailing zero. Only the key
    // bytes are wiped: a foreign key manager may have allocated no more than
    // it said it handed out.
    key.Adopt(material.keyBytes, material.keyLength, material.keyLength);
    if (status != kKeyStatusPresent || material.keyLength != kKeySize || !material.keyBytes) {
        key.Reset();
        return E_FAIL;
    }
    return S_OK;
}

bool EncryptorWrapperImpl::MakeAesEncryptor(const OwnedKey& key) {
    VEncryptor::AESEncryptorDecryptor* made =
        VEncryptor::CreateAESEncryptorDecryptor(key.Data(), key.Length(), VEncryptor::AES_ENCRYPTION_VERSION_3);
    if (made != aesEncryptor_.get()) aesEncryptor_.reset(made);
    return aesEncryptor_ != nullptr;
}

// ---------------------------------------------------------------------------
// Strings

VBase::ReturnWString EncryptorWrapperImpl::EncryptString(const wchar_t* plaintext, std::uint32_t signature) {
    if (!keyManager_ || keyManager_->IsEncryptionDisabled(nullptr)) ThrowBadEncryption(kEncryptionDisabled);
    OwnedKey key;
    if (RetrieveKey(key) != S_OK) ThrowBadEncryption(kNoEncryptionKey);
    if (!MakeAesEncryptor(key)) ThrowBadEncryption(kNoAesEncryptor);
    if (!plaintext) ThrowBadEncryption(L"Encryption error. No plaintext was given");

    std::vector<unsigned char> units;
    const bool encoded = VText::WideToUtf16Le(plaintext, units);
    BinaryPtr plain(VDataType::CreateBinary(units.data(), units.size(), nullptr));
    platform::Wipe(units.data(), units.size());
    if (!encoded) ThrowBadEncryption(L"Encryption error. The plaintext holds a character that UTF-16 cannot encode");

    std::size_t length = 0;
    unsigned char* sealed = aesEncryptor_->EncryptBuffer(plain->GetData(), plain->GetSize(), &length);
    MallocBuffer ciphertext(sealed, length, false);
    if (!ciphertext.Get()) ThrowBadEncryption(kEncryptionError);
    BinaryPtr wrapped(VDataType::CreateBinary(ciphertext.Get(), length, nullptr));
    return VEncryptor::HexEncodeWithSignature(*wrapped, signature, true, false);
}

VBase::ReturnWString EncryptorWrapperImpl::DecryptString(const wchar_t* text) {
    if (!text) ThrowBadDecryption(kCorruptedData);
    const std::int32_t signature = ParseTextSignature(text);
    if (signature == 0 || signature == 1) {
        if (!legacyEncryptor_) ThrowBadDecryption(kLegacyKeyRequired);
        return legacyEncryptor_->DecryptText(text);
    }
    if (!keyManager_) ThrowBadDecryption(kNoKeyManager);
    BinaryPtr ciphertext(VEncryptor::HexDecodeWithSignature(text, true));
    OwnedKey key;
    if (RetrieveKey(key) != S_OK) ThrowBadDecryption(kNoEncryptionKey);
    if (!MakeAesEncryptor(key)) ThrowBadDecryption(kNoAesEncryptor);
    std::size_t length = 0;
    // The result is taken first: the buffer must know its length to wipe it.
    unsigned char* opened = aesEncryptor_->DecryptBuffer(ciphertext->GetData(), ciphertext->GetSize(), &length);
    MallocBuffer plain(opened, length, true);
    if (!plain.Get()) ThrowBadDecryption(kDataDecryptionFailed);
    std::wstring result;
    VText::Utf16LeToWide(plain.Get(), length - length % 2, result);
    VBase::ReturnWString out(result);
    platform::Wipe(result.data(), result.size() * sizeof(wchar_t));
    return out;
}

// ---------------------------------------------------------------------------
// The stream form (PayloadFormat.h)

namespace {

// Opens the chunk blocks of one stream form, in order, through one streaming
// state: block 0 starts the message, the last block must end it.
class StreamFormOpener {
public:
    // `cs` and `count` are checked (payload::IsChunkSize, count >= 1).
    StreamFormOpener(ContainerStream& stream, std::uint32_t cs, std::uint32_t count)
        : stream_(stream), cs_(cs), count_(count) {}

    bool Done() const noexcept { return index_ == count_; }
    // The plaintext bytes of the next block when it stores `length` bytes;
    // false when that block cannot have this length, or no block is due.
    bool PlaintextOfNext(std::uint64_t length, std::size_t* plain) const {
        return index_ < count_ && payload::BlockPlaintext(index_, count_, cs_, length, plain);
    }
    // Opens the next block, whose length PlaintextOfNext accepted, into
    // `out`; on false `out` holds nothing.
    bool OpenNext(const unsigned char* in, std::size_t length, unsigned char* out) {
        if (AtMessageStart()) {
            if (!BeginMessage(in)) return false;
            in += ContainerStream::kHeaderSize;
            length -= ContainerStream::kHeaderSize;
        }
        return OpenPiece(in, length, true, out);
    }

    // A block may also be opened piece by piece: block 0 starts with the
    // message header (ContainerStream::kHeaderSize bytes), given to
    // BeginMessage; then every piece but the block's last holds whole chunks
    // (ContainerStream::Open), and the last one ends the block.
    bool AtMessageStart() const noexcept { return index_ == 0 && !begun_; }
    bool BeginMessage(const unsigned char* header) {
        unsigned char tail[4];
        payload::ContextTail(cs_, tail);
        begun_ = stream_.BeginOpen(ContainerKind::kStream, ByteView(tail, sizeof tail), header);
        return begun_;
    }
    // True when the piece that ends the block also ends the message.
    bool InLastBlock() const noexcept { return index_ + 1 == count_; }
    bool OpenPiece(const unsigned char* in, std::size_t size, bool endsBlock, unsigned char* out) {
        if (!begun_ || !stream_.Open(in, size, endsBlock && InLastBlock(), out)) return false;
        if (endsBlock) ++index_;
        return true;
    }

private:
    ContainerStream& stream_;
    std::uint32_t cs_;
    std::uint32_t count_;
    std::uint32_t index_ = 0;
    bool begun_ = false;
};

// Closes the innermost block of `stream`, which must end right here: a block
// holding more values than the format's is a changed form.
void EndBlockExactly(VSerialization::ReadBlockStream& stream) {
    const std::int64_t before = stream.BytesRemaining();
    stream.EndBlock();
    if (before - stream.BytesRemaining() != static_cast<std::int64_t>(payload::kEndBlockSize)) {
        ThrowBadDecryption(kFileDecryptionFailed);
    }
}

std::unique_ptr<ContainerStream> MakeContainerStream(const OwnedKey& key) {
    return ContainerStream::Create(key.Data(), key.Length());
}

// Decrypts the chunk blocks and the payload block's end of a stream form
// whose header block has been read, into `collection`.
HRESULT OpenStreamFormBlocks(VSerialization::ReadBlockStream& in, StreamFormOpener& opener,
                             VBase::MemoryContract* contract, VDataType::BinaryCollection& collection) {
    while (!opener.Done()) {
        if (in.BeginBlock() != payload::kChunkBlock) ThrowBadDecryption(kFileDecryptionFailed);
        const std::uint64_t length = in.ReadUInt64();
        std::size_t plainSize = 0;
        if (!opener.PlaintextOfNext(length, &plainSize)) ThrowBadDecryption(kFileDecryptionFailed);
        BinaryPtr ciphertext = TakeChunkMemory(length, contract);
        if (!ciphertext) return E_OUTOFMEMORY;
        in.ReadBytes(ciphertext->GetData(), static_cast<std::uint32_t>(length));
        EndBlockExactly(in);
        BinaryPtr plain(VDataType::CreateBinary(plainSize, nullptr));
        if (!opener.OpenNext(ciphertext->GetData(), static_cast<std::size_t>(length), plain->GetData())) {
            ThrowBadDecryption(kFileDecryptionFailed);
        }
        collection.Append(plain.release());
    }
    EndBlockExactly(in);
    return S_OK;
}

}  // namespace

void WriteStreamForm(ContainerStream& stream, const unsigned char* salt, const unsigned char* data, std::size_t size,
                     std::uint32_t cs, VSerialization::WriteBlockStream& out) {
    if (!payload::IsChunkSize(cs)) ThrowBadEncryption(kEncryptionError);
    const std::uint64_t count = payload::ChunkCount(size, cs);
    if (count > std::numeric_limits<std::uint32_t>::max()) ThrowBadEncryption(kEncryptionError);
    out.WriteString(payload::kTag);
    out.BeginBlock(payload::kPayloadBlock);
    out.BeginBlock(payload::kHeaderBlock);
    out.WriteUInt32(cs);
    out.WriteUInt32(static_cast<std::uint32_t>(count));
    out.EndBlock();

    unsigned char tail[4];
    payload::ContextTail(cs, tail);
    std::unique_ptr<unsigned char[]> block(new unsigned char[payload::MaxBlockLength(cs)]);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t offset = static_cast<std::size_t>(i * cs);
        const std::size_t plain = std::min<std::size_t>(cs, size - offset);
        std::size_t length = 0;
        std::size_t lead = 0;
        bool sealed = payload::BlockLength(i, count, plain, &length);
        if (sealed && i == 0) {
            lead = ContainerStream::kHeaderSize;
            sealed = salt ? stream.BeginSealWithSalt(ContainerKind::kStream, ByteView(tail, sizeof tail), salt, block.get())
                          : stream.BeginSeal(ContainerKind::kStream, ByteView(tail, sizeof tail), block.get());
        }
        if (!sealed || !stream.Seal(data + offset, plain, i + 1 == count, block.get() + lead)) {
            ThrowBadEncryption(kEncryptionError);
        }
        out.BeginBlock(payload::kChunkBlock);
        out.WriteUInt64(length);
        out.WriteBytes(block.get(), static_cast<std::uint32_t>(length));
        out.EndBlock();
    }
    out.EndBlock();
}

HRESULT EncryptorWrapperImpl::EncryptStream(VSerialization::WriteBlockStream* plain,
                                            VSerialization::WriteBlockStream** encrypted,
                                            VBase::MemoryContract* contract) {
    if (!plain || !encrypted) return E_INVALIDARG;
    *encrypted = nullptr;
    if (!keyManager_ || keyManager_->IsEncryptionDisabled(nullptr)) ThrowBadEncryption(kEncryptionDisabled);
    OwnedKey key;
    if (RetrieveKey(key) != S_OK) ThrowBadEncryption(kNoEncryptionKey);
    std::unique_ptr<ContainerStream> stream = MakeContainerStream(key);
    if (!stream) ThrowBadEncryption(kNoAesEncryptor);

    BinaryPtr contents(plain->GetContents());
    if (!contents) return S_FALSE;
    VBase::StrongPtr<VSerialization::WriteBlockStream, VBase::ReleaseC<VSerialization::WriteBlockStream>> out(
        VSerialization::CreateSafeWriteBlockStream(contract, VSerialization::BLOCK_STREAM_VERSION));
    if (!out) return E_OUTOFMEMORY;
    WriteStreamForm(*stream, nullptr, contents->GetData(), contents->GetSize(), payload::kWriteChunkSize, *out);
    *encrypted = out.release();
    return S_OK;
}

HRESULT EncryptorWrapperImpl::DecryptStream(VSerialization::ReadBlockStream* encrypted,
                                            VSerialization::ReadBlockStream** plain,
                                            VBase::MemoryContract* contract, const char* key, const char* tag) {
    if (!encrypted || !plain) return E_INVALIDARG;
    *plain = nullptr;
    if (!keyManager_) ThrowBadDecryption(kNoKeyManager);
    FailOnExit failOnExit(encrypted);

    // A stream that is not a block stream at all is a stream with another
    // tag.
    std::string found;
    try {
        found = encrypted->ReadString().str();
    } catch (const VSerialization::ReadStreamException&) {
        return E_FAIL;
    }
    if (found != (tag ? tag : payload::kTag)) return E_FAIL;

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
    std::unique_ptr<ContainerStream> stream = MakeContainerStream(ownedKey);
    if (!stream) ThrowBadDecryption(kNoAesEncryptor);

    VBase::StrongPtr<VDataType::BinaryCollection, VBase::ReleaseC<VDataType::BinaryCollection>> collection(VDataType::CreateBinaryCollection());
    try {
        if (encrypted->BeginBlock() != payload::kPayloadBlock || encrypted->BeginBlock() != payload::kHeaderBlock) {
            return E_FAIL;
        }
        const std::uint32_t cs = encrypted->ReadUInt32();
        const std::uint32_t count = encrypted->ReadUInt32();
        EndBlockExactly(*encrypted);
        if (!payload::IsChunkSize(cs) || count == 0) ThrowBadDecryption(kFileDecryptionFailed);
        StreamFormOpener opener(*stream, cs, count);
        const HRESULT hr = OpenStreamFormBlocks(*encrypted, opener, contract, *collection);
        if (hr != S_OK) return hr;
    } catch (const VSerialization::ReadStreamException&) {
        // A value of another type or length, or a stream cut short: the form
        // was changed.
        ThrowBadDecryption(kFileDecryptionFailed);
    }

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
// Files. The path operations check their arguments, open the input, read the
// payload's fixed header where they decrypt, open the output, and then run
// the same code as the operations on open files.

namespace {

// Reads exactly `size` bytes into `buffer`; false when the input ends first.
bool ReadAll(VFileSystem::ReadableFile& input, VDataType::Binary& buffer, std::size_t size) {
    return input.Read(&buffer, size) == size;
}

// A stream form's chunk size and count that no writer makes are a changed
// form, refused before any output is touched.
void CheckStreamFormHeader(std::uint32_t cs, std::uint32_t count) {
    if (!payload::IsChunkSize(cs) || count == 0) ThrowBadDecryption(kFileDecryptionFailed);
}

// Reads the fixed header (PayloadFormat.h) from the input's position.
payload::HeaderKind ReadPayloadHeader(VFileSystem::ReadableFile& input, std::uint32_t* cs, std::uint32_t* count) {
    BinaryPtr header(VDataType::CreateBinary(payload::kHeaderSize, nullptr));
    const std::size_t n = input.Read(header.get(), payload::kHeaderSize);
    const payload::HeaderKind kind = payload::ReadHeader(header->GetData(), n, cs, count);
    if (kind == payload::HeaderKind::kStreamForm) CheckStreamFormHeader(*cs, *count);
    return kind;
}

// Decrypts the chunk blocks of a stream form from `input` into `output`,
// writing each block's plaintext once all its chunks have been checked.
HRESULT DecryptStreamFormFile(ContainerStream& stream, std::uint32_t cs, std::uint32_t count,
                           VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output,
                           VBase::MemoryContract* contract) {
    StreamFormOpener opener(stream, cs, count);
    // Blocks go through in units of whole chunks and buffers made once, like
    // the whole-file form: a block of 1 MiB in one piece leaves the CPU caches
    // between its read, its decryption and its write, and fresh buffers of
    // that size cost page faults and wipes for every block. A block's last
    // unit is read with the framing behind it (the block's end, then the next
    // block's lead or the payload's end), so that framing costs no reads of
    // its own.
    constexpr std::size_t kUnitChunks = VEncryptor::detail::UnitSchedule::kMaxChunks;
    constexpr std::size_t kSealedUnit = kUnitChunks * ContainerStream::kSealedChunkSize;
    constexpr std::size_t kMaxTrail = payload::kEndBlockSize + payload::kChunkBlockLead;
    BinaryPtr sealed(VDataType::CreateBinary(kSealedUnit + kMaxTrail, nullptr));
    // Binary wipes its bytes when destroyed: this one holds plaintext.
    BinaryPtr plain(VDataType::CreateBinary(kUnitChunks * ContainerStream::kChunkSize, nullptr));
    unsigned char lead[payload::kChunkBlockLead];
    unsigned char expected[payload::kChunkBlockLead];
    if (!ReadAll(input, *sealed, payload::kChunkBlockLead)) ThrowBadDecryption(kFileDecryptionFailed);
    std::memcpy(lead, sealed->GetData(), payload::kChunkBlockLead);
    while (!opener.Done()) {
        const std::uint64_t length = payload::ChunkLength(lead);
        payload::WriteChunkLead(length, expected);
        std::size_t plainSize = 0;
        if (std::memcmp(lead, expected, payload::kChunkBlockLead) != 0 || !opener.PlaintextOfNext(length, &plainSize)) {
            ThrowBadDecryption(kFileDecryptionFailed);
        }
        if (!GrantChunk(length, contract)) return E_OUTOFMEMORY;
        auto rest = static_cast<std::size_t>(length);
        if (opener.AtMessageStart()) {
            if (!ReadAll(input, *sealed, ContainerStream::kHeaderSize) || !opener.BeginMessage(sealed->GetData())) {
                ThrowBadDecryption(kFileDecryptionFailed);
            }
            rest -= ContainerStream::kHeaderSize;
        }
        const bool lastBlock = opener.InLastBlock();
        do {
            const std::size_t n = std::min(rest, kSealedUnit);
            const bool endsBlock = n == rest;
            const std::size_t trail =
                endsBlock ? payload::kEndBlockSize + (lastBlock ? payload::kEndBlockSize : payload::kChunkBlockLead) : 0;
            const unsigned char* after = sealed->GetData() + n;
            std::size_t produced = 0;
            if (!ContainerStream::PlaintextSize(n, endsBlock && lastBlock, &produced) ||
                !ReadAll(input, *sealed, n + trail) ||
                (endsBlock && std::memcmp(after, payload::kEndBlock, payload::kEndBlockSize) != 0) ||
                (endsBlock && lastBlock &&
                 std::memcmp(after + payload::kEndBlockSize, payload::kEndBlock, payload::kEndBlockSize) != 0) ||
                !opener.OpenPiece(sealed->GetData(), n, endsBlock, plain->GetData())) {
                ThrowBadDecryption(kFileDecryptionFailed);
            }
            if (endsBlock && !lastBlock) std::memcpy(lead, after + payload::kEndBlockSize, payload::kChunkBlockLead);
            output.Write(plain->GetData(), produced);
            rest -= n;
        } while (rest != 0);
    }
    // Nothing after the payload's end.
    if (input.Read(sealed.get(), 1) != 0) ThrowBadDecryption(kFileDecryptionFailed);
    return S_OK;
}

// The plaintext of a stream form being written, block by block: from an
// input of known size, read in units as they are sealed; or from an input of
// unknown size, read a block ahead (and one byte beyond it) so that the
// block's length, and whether it is the last, are known before its lead is
// written.
class StreamFormPlaintext {
public:
    static constexpr std::size_t kUnit = VEncryptor::detail::UnitSchedule::kMaxChunks * ContainerStream::kChunkSize;

    StreamFormPlaintext(VFileSystem::ReadableFile& input, std::uint64_t size, std::uint32_t cs)
        : input_(input), known_(size != kUnknownStreamSize), remaining_(size), cs_(cs),
          // Binary wipes its bytes when destroyed: this one holds plaintext.
          buffer_(VDataType::CreateBinary(known_ ? kUnit : cs, nullptr)),
          scratch_(known_ ? nullptr : VDataType::CreateBinary(kUnit, nullptr)) {}
    StreamFormPlaintext(const StreamFormPlaintext&) = delete;
    StreamFormPlaintext& operator=(const StreamFormPlaintext&) = delete;
    ~StreamFormPlaintext() { platform::Wipe(&carry_, sizeof carry_); }

    // The plaintext bytes of the next block and whether it ends the message.
    void NextBlock(std::size_t* size, bool* last) {
        if (known_) {
            *size = static_cast<std::size_t>(std::min<std::uint64_t>(cs_, remaining_));
            remaining_ -= *size;
            *last = remaining_ == 0;
            return;
        }
        unsigned char* data = buffer_->GetData();
        std::size_t filled = 0;
        if (carried_) data[filled++] = carry_;
        while (filled < cs_) {
            const std::size_t n = input_.Read(scratch_.get(), std::min(cs_ - filled, kUnit));
            if (n == 0) break;
            std::memcpy(data + filled, scratch_->GetData(), n);
            filled += n;
        }
        carried_ = filled == cs_ && input_.Read(scratch_.get(), 1) == 1;
        if (carried_) carry_ = scratch_->GetData()[0];
        taken_ = 0;
        *size = filled;
        *last = !carried_;
    }
    // The next `size` bytes of the current block (at most kUnit).
    const unsigned char* Take(std::size_t size) {
        if (known_) {
            input_.Read(buffer_->GetData(), size);
            return buffer_->GetData();
        }
        const unsigned char* data = buffer_->GetData() + taken_;
        taken_ += size;
        return data;
    }

private:
    VFileSystem::ReadableFile& input_;
    bool known_;
    std::uint64_t remaining_;
    std::uint32_t cs_;
    BinaryPtr buffer_;
    BinaryPtr scratch_;  // what the input yields, before it joins its block
    std::size_t taken_ = 0;
    unsigned char carry_ = 0;
    bool carried_ = false;
};

// Writes `count` into the header of the stream form that begins at `start`
// of `output`, and leaves the position at the end again.
void WriteChunkCount(VFileSystem::WriteableFile& output, std::int64_t start, std::uint32_t count) {
    unsigned char written[4];
    payload::PutU32(written, count);
    const std::int64_t end = output.GetPosition();
    output.SetPosition(start + static_cast<std::int64_t>(payload::kChunkCountOffset));
    output.Write(written, sizeof written);
    output.SetPosition(end);
}

// Writes the stream form of the next `size` bytes of `input` (all that it
// yields, for kUnknownStreamSize) to `output`, in units of whole chunks like
// DecryptStreamFormFile. An unknown size is written with the count 0, which
// no reader takes, until the last block is out; then the count is written at
// `start`'s header.
void WriteStreamFormFile(ContainerStream& stream, std::uint64_t size, VFileSystem::ReadableFile& input,
                         VFileSystem::WriteableFile& output, std::int64_t start) {
    constexpr std::uint32_t cs = payload::kWriteChunkSize;
    const bool known = size != kUnknownStreamSize;
    const std::uint64_t count = known ? payload::ChunkCount(size, cs) : 0;
    if (count > std::numeric_limits<std::uint32_t>::max()) ThrowBadEncryption(kEncryptionError);
    StreamFormPlaintext plain(input, size, cs);
    constexpr std::size_t kUnit = StreamFormPlaintext::kUnit;
    // Room for a block's lead and the message header before a unit, and for
    // an empty final chunk, the block's end and the payload's end after it.
    constexpr std::size_t kLead = payload::kChunkBlockLead + ContainerStream::kHeaderSize;
    constexpr std::size_t kTrail = ContainerStream::kTagSize + 2 * payload::kEndBlockSize;
    std::unique_ptr<unsigned char[]> sealed(
        new unsigned char[kLead + kUnit / ContainerStream::kChunkSize * ContainerStream::kSealedChunkSize + kTrail]);
    payload::WriteHeader(cs, static_cast<std::uint32_t>(count), sealed.get());
    output.Write(sealed.get(), payload::kHeaderSize);
    unsigned char tail[4];
    payload::ContextTail(cs, tail);
    std::uint64_t i = 0;
    for (bool lastBlock = false; !lastBlock; ++i) {
        if (i == std::numeric_limits<std::uint32_t>::max()) ThrowBadEncryption(kEncryptionError);
        std::size_t rest = 0;
        plain.NextBlock(&rest, &lastBlock);
        // A block that is not the last is sealed as one of any longer count.
        const std::uint64_t countSoFar = lastBlock ? i + 1 : i + 2;
        std::size_t length = 0;
        if (!payload::BlockLength(i, countSoFar, rest, &length)) ThrowBadEncryption(kEncryptionError);
        payload::WriteChunkLead(length, sealed.get());
        std::size_t pending = payload::kChunkBlockLead;
        if (i == 0) {
            if (!stream.BeginSeal(ContainerKind::kStream, ByteView(tail, sizeof tail), sealed.get() + pending)) {
                ThrowBadEncryption(kEncryptionError);
            }
            pending += ContainerStream::kHeaderSize;
        }
        do {
            const std::size_t n = std::min(rest, kUnit);
            const bool endsMessage = n == rest && lastBlock;
            std::size_t produced = 0;
            if (!ContainerStream::SealedSize(n, endsMessage, &produced) ||
                !stream.Seal(plain.Take(n), n, endsMessage, sealed.get() + pending)) {
                ThrowBadEncryption(kEncryptionError);
            }
            pending += produced;
            const std::size_t ends = n < rest ? 0 : endsMessage ? 2 : 1;
            for (std::size_t e = 0; e < ends; ++e) {
                std::memcpy(sealed.get() + pending, payload::kEndBlock, payload::kEndBlockSize);
                pending += payload::kEndBlockSize;
            }
            output.Write(sealed.get(), pending);
            pending = 0;
            rest -= n;
        } while (rest != 0);
    }
    if (!known) WriteChunkCount(output, start, static_cast<std::uint32_t>(i));
}

}  // namespace

HRESULT EncryptorWrapperImpl::EncryptOpenStream(VFileSystem::ReadableFile* input, std::uint64_t size,
                                                VFileSystem::WriteableFile* output) {
    if (!input || !output) return E_INVALIDARG;
    if (!keyManager_ || keyManager_->IsEncryptionDisabled(nullptr)) return E_FAIL;
    OwnedKey key;
    const HRESULT hr = RetrieveKey(key);
    if (hr != S_OK) return hr;
    std::unique_ptr<ContainerStream> stream = MakeContainerStream(key);
    if (!stream) return E_FAIL;
    std::int64_t start = 0;
    if (size == kUnknownStreamSize) {
        // The count is written last, at the header: the output must seek.
        try {
            start = output->GetPosition();
        } catch (...) {
            return E_INVALIDARG;
        }
    }
    VEncryptor::detail::OutputMark mark(*output);
    try {
        WriteStreamFormFile(*stream, size, *input, *output, start);
    } catch (...) {
        mark.CutBack();
        throw;
    }
    return S_OK;
}

HRESULT EncryptorWrapperImpl::EncryptPayload(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) {
    VEncryptor::detail::OutputMark mark(output);
    try {
        unsigned char header[payload::kWholeFileBodyOffset];
        payload::WriteHeader(0, 0, header);
        std::memcpy(header + payload::kHeaderSize, payload::kEndBlock, payload::kEndBlockSize);
        output.Write(header, sizeof header);
        aesEncryptor_->EncryptFile(input, output);
    } catch (...) {
        mark.CutBack();
        throw;
    }
    return S_OK;
}

HRESULT EncryptorWrapperImpl::DecryptPayload(const PayloadHeader& header, const OwnedKey& key,
                                             VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output,
                                             VBase::MemoryContract* contract) {
    VEncryptor::detail::OutputMark mark(output);
    HRESULT hr = S_OK;
    try {
        if (header.kind == payload::HeaderKind::kWholeFile) {
            BinaryPtr end(VDataType::CreateBinary(payload::kEndBlockSize, nullptr));
            if (!ReadAll(input, *end, payload::kEndBlockSize) ||
                std::memcmp(end->GetData(), payload::kEndBlock, payload::kEndBlockSize) != 0) {
                ThrowBadDecryption(kFileDecryptionFailed);
            }
            aesEncryptor_->DecryptFile(input, output);
        } else {
            std::unique_ptr<ContainerStream> stream = MakeContainerStream(key);
            if (!stream) ThrowBadDecryption(kNoAesEncryptor);
            hr = DecryptStreamFormFile(*stream, header.chunkSize, header.chunkCount, input, output, contract);
        }
    } catch (...) {
        mark.CutBack();
        throw;
    }
    if (hr != S_OK) mark.CutBack();
    return hr;
}

HRESULT EncryptorWrapperImpl::EncryptOpenFile(VFileSystem::ReadableFile* input, VFileSystem::WriteableFile* output) {
    if (!input || !output) return E_INVALIDARG;
    OwnedKey key;
    const HRESULT hr = PrepareEncryption(key);
    if (hr != S_OK) return hr;
    return EncryptPayload(*input, *output);
}

HRESULT EncryptorWrapperImpl::DecryptOpenFile(VFileSystem::ReadableFile* input, VFileSystem::WriteableFile* output,
                                              VBase::MemoryContract* contract) {
    if (!input || !output) return E_INVALIDARG;
    OwnedKey key;
    const HRESULT hr = PrepareDecryption(key);
    if (hr != S_OK) return hr;
    PayloadHeader header;
    header.kind = ReadPayloadHeader(*input, &header.chunkSize, &header.chunkCount);
    if (header.kind == payload::HeaderKind::kAnotherForm) return E_FAIL;
    return DecryptPayload(header, key, *input, *output, contract);
}

HRESULT EncryptorWrapperImpl::PrepareEncryption(OwnedKey& key) {
    if (!keyManager_ || keyManager_->IsEncryptionDisabled(nullptr)) return E_FAIL;
    const HRESULT hr = RetrieveKey(key);
    if (hr != S_OK) return hr;
    return MakeAesEncryptor(key) ? S_OK : E_FAIL;
}

HRESULT EncryptorWrapperImpl::PrepareDecryption(OwnedKey& key) {
    if (!keyManager_) return E_FAIL;
    const HRESULT hr = RetrieveKey(key);
    if (hr != S_OK) return hr;
    return MakeAesEncryptor(key) ? S_OK : E_FAIL;
}

HRESULT EncryptorWrapperImpl::EncryptFile(const wchar_t* inputPath, const wchar_t* outputPath) {
    if (!inputPath || !outputPath) return E_INVALIDARG;
    OwnedKey key;
    const HRESULT hr = PrepareEncryption(key);
    if (hr != S_OK) return hr;
    // Writing the output would destroy the input before it was read.
    if (const HRESULT same = CheckOutputIsNotInput(inputPath, outputPath); same != S_OK) return same;

    VFileSystem::ReadableFilePtr input = VFileSystem::CreateReadableFile(inputPath);
    VFileSystem::ReadLockGuard inputLock(input.get(), VFileSystem::LockWait::OneAttempt);
    if (!inputLock.IsLocked()) return E_FAIL;
    VFileSystem::WriteableFilePtr output;
    VFileSystem::WriteLockGuard outputLock;
    const HRESULT opened = OpenOutput(outputPath, output, outputLock);
    if (opened != S_OK) return opened;
    EncryptPayload(*input, *output);
    CommitOutput(*output);
    return S_OK;
}

HRESULT EncryptorWrapperImpl::DecryptFile(const wchar_t* inputPath, const wchar_t* outputPath,
                                          VBase::MemoryContract* contract) {
    if (!inputPath || !outputPath) return E_INVALIDARG;
    OwnedKey key;
    const HRESULT hr = PrepareDecryption(key);
    if (hr != S_OK) return hr;
    if (const HRESULT same = CheckOutputIsNotInput(inputPath, outputPath); same != S_OK) return same;

    VFileSystem::ReadableFilePtr input = VFileSystem::CreateReadableFile(inputPath);
    VFileSystem::ReadLockGuard inputLock(input.get(), VFileSystem::LockWait::OneAttempt);
    if (!inputLock.IsLocked()) return E_FAIL;
    PayloadHeader header;
    header.kind = ReadPayloadHeader(*input, &header.chunkSize, &header.chunkCount);
    if (header.kind == payload::HeaderKind::kAnotherForm) return E_FAIL;

    VFileSystem::WriteableFilePtr output;
    VFileSystem::WriteLockGuard outputLock;
    const HRESULT opened = OpenOutput(outputPath, output, outputLock);
    if (opened != S_OK) return opened;
    const HRESULT decrypted = DecryptPayload(header, key, *input, *output, contract);
    if (decrypted != S_OK) return decrypted;
    CommitOutput(*output);
    return S_OK;
}

HRESULT EncryptorWrapperImpl::OpenOutput(const wchar_t* outputPath, VFileSystem::WriteableFilePtr& output,
                                         VFileSystem::WriteLockGuard& lock) {
    output = VFileSystem::CreateOutputFile(outputPath, VFileSystem::DeleteOnDestroy);
    // A symbolic link, FIFO or device at the output is never written through.
    if (!output) return E_INVALIDARG;
    lock = VFileSystem::WriteLockGuard(output.get(), VFileSystem::LockWait::OneAttempt);
    if (!lock.IsLocked()) {
        // Another user holds the output: leave it exactly as it is.
        output->Close();
        return E_FAIL;
    }
    output->Truncate();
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
    if (!data || data->GetSize() < payload::kTagEnd) return false;
    return std::memcmp(data->GetData() + payload::kTagOffset, payload::kTag, payload::kTagLength) == 0;
}

bool IsAESEncrypted(VFileSystem::ReadableFile* file) {
    // One byte beyond the tag, as hosts have always been given.
    constexpr std::size_t kProbe = payload::kTagEnd + 1;
    if (!file || file->GetSize() < static_cast<std::int64_t>(kProbe)) return false;
    BinaryPtr probe(VDataType::CreateBinary(kProbe, nullptr));
    file->Read(probe->GetData(), kProbe);
    file->SetPosition(0);
    return IsAESEncrypted(probe.get());
}

}  // namespace KeyManager
