#pragma once

// EncryptorWrapperImpl: the only implementation of EncryptorWrapper.
// Internal to the library; hosts reach it through EncryptorWrapper.h.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FileSystem/File.h"
#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagement/PayloadFormat.h"
#include "services/VEncryptor.h"
#include "services/encryption/ContainerStream.h"

namespace KeyManager {

// Key bytes owned by an operation: from GetKey (malloc'd, released with free)
// or a copy of a caller's key. Wiped before release on every way out.
class OwnedKey {
public:
    OwnedKey() = default;
    OwnedKey(const OwnedKey&) = delete;
    OwnedKey& operator=(const OwnedKey&) = delete;
    ~OwnedKey() { Reset(); }

    // Takes over `bytes` (from malloc) of `length` key bytes; the first
    // `blockSize` bytes of the block are wiped before it is freed.
    void Adopt(unsigned char* bytes, std::size_t length, std::size_t blockSize);
    const unsigned char* Data() const noexcept { return bytes_; }
    std::size_t Length() const noexcept { return length_; }
    void Reset() noexcept;

private:
    unsigned char* bytes_ = nullptr;
    std::size_t length_ = 0;
    std::size_t blockSize_ = 0;
};

// Writes the stream form (PayloadFormat.h) of the `size` bytes at `data`
// with chunk size `cs` to `out`, sealed by `stream` with a fresh salt, or
// with `salt` when it is not null (tests only: known answers, and forms cut
// into small chunks). Throws BadEncryptionException when sealing fails or
// `cs` is no chunk size, and what `out` throws.
void WriteStreamForm(VEncryptor::detail::ContainerStream& stream, const unsigned char* salt,
                     const unsigned char* data, std::size_t size, std::uint32_t cs,
                     VSerialization::WriteBlockStream& out);

class EncryptorWrapperImpl : public EncryptorWrapper {
public:
    // Takes a reference on `keyManager` (may be null). With a legacy password
    // the legacy decryptor is made here.
    EncryptorWrapperImpl(GUID keyGuid, KeyManager* keyManager, const wchar_t* legacyPassword);
    EncryptorWrapperImpl(const EncryptorWrapperImpl&) = delete;
    EncryptorWrapperImpl& operator=(const EncryptorWrapperImpl&) = delete;
    ~EncryptorWrapperImpl() override;

    VBase::ReturnWString EncryptString(const wchar_t* plaintext, std::uint32_t signature) override;
    VBase::ReturnWString DecryptString(const wchar_t* text) override;
    HRESULT EncryptStream(VSerialization::WriteBlockStream* plain, VSerialization::WriteBlockStream** encrypted,
                          VBase::MemoryContract* contract) override;
    HRESULT DecryptStream(VSerialization::ReadBlockStream* encrypted, VSerialization::ReadBlockStream** plain,
                          VBase::MemoryContract* contract, const char* key, const char* tag) override;
    HRESULT DecryptStream(VSerialization::ReadBlockStream* encrypted, VSerialization::ReadBlockStream** plain,
                          VBase::MemoryContract* contract) override;
    HRESULT EncryptFile(const wchar_t* inputPath, const wchar_t* outputPath) override;
    HRESULT DecryptFile(const wchar_t* inputPath, const wchar_t* outputPath,
                        VBase::MemoryContract* contract) override;

    // The signature of a hex text: 0 or 1 (legacy scheme), 2, -1 (another
    // value) or -3 (eight characters or fewer, a non-hex digit among the
    // first eight, or FFFFFFFF). Only the low 8 bits of each character count.
    static std::int32_t ParseTextSignature(const wchar_t* text);

    // Fetches the key from the key manager into `key`. S_OK, or GetKey's
    // non-zero result, or E_FAIL for a key that is not 32 bytes with status 2.
    HRESULT RetrieveKey(OwnedKey& key);

    HRESULT EncryptOpenFile(VFileSystem::ReadableFile* input, VFileSystem::WriteableFile* output) override;
    HRESULT DecryptOpenFile(VFileSystem::ReadableFile* input, VFileSystem::WriteableFile* output,
                            VBase::MemoryContract* contract) override;

    const GUID& GetKeyGuid() const noexcept { return keyGuid_; }

private:
    // The payload's fixed header as read from an input.
    struct PayloadHeader {
        payload::HeaderKind kind = payload::HeaderKind::kAnotherForm;
        std::uint32_t chunkSize = 0;
        std::uint32_t chunkCount = 0;
    };

    // The checks and key of an encryption or decryption of files: S_OK, or
    // the result code the operation returns (E_FAIL, or GetKey's result).
    HRESULT PrepareEncryption(OwnedKey& key);
    HRESULT PrepareDecryption(OwnedKey& key);
    // Opens the output of a path operation, locks it (`lock`, one attempt) and
    // empties it. E_INVALIDARG with nothing opened for a symbolic link or a
    // file that is not a regular one; E_FAIL, the file closed as it was, when
    // another user holds its lock.
    static HRESULT OpenOutput(const wchar_t* outputPath, VFileSystem::WriteableFilePtr& output,
                              VFileSystem::WriteLockGuard& lock);
    // The whole-file form of `input` at `output`'s position.
    HRESULT EncryptPayload(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output);
    // The plaintext of the payload whose fixed header `header` was read from
    // `input`. On any failure a seekable output is cut back to where it was.
    HRESULT DecryptPayload(const PayloadHeader& header, const OwnedKey& key, VFileSystem::ReadableFile& input,
                           VFileSystem::WriteableFile& output, VBase::MemoryContract* contract);

    // Makes a new AES encryptor for `key` into aesEncryptor_; false when the
    // service makes none.
    bool MakeAesEncryptor(const OwnedKey& key);

    GUID keyGuid_;
    KeyManager* keyManager_;
    std::unique_ptr<VEncryptor::AESEncryptorDecryptor> aesEncryptor_;
    std::unique_ptr<VEncryptor::EncryptorDecryptor> legacyEncryptor_;
};

}  // namespace KeyManager
