#pragma once

// The encryptor interface: encryption and decryption of strings, block
// streams and files with one key of a key manager.
//
//   GUID id = ...;                      // a key the key manager holds
//   KeyManager::EncryptorWrapper* e = KeyManager::CreateEncryptorDecryptorW(id, km, nullptr);
//   VBase::ReturnWString text = e->EncryptString(L"secret", 0);
//   VBase::ReturnWString back = e->DecryptString(text.c_str());
//   delete e;
//
// Every operation fetches a fresh copy of the key from the key manager and
// wipes it before returning; the encryptor keeps no key bytes between calls.
// Encryption asks the key manager's IsEncryptionDisabled first; decryption
// never does.
//
// Failures: the string and stream operations throw
// VBase::ExceptionImpl<VEncryptor::BadEncryptionException> (encryption) or
// VBase::ExceptionImpl<VEncryptor::BadDecryptionException> (decryption), both
// caught as VBase::Message, with domain MESSAGE_DOMAIN_UNKNOWN, id -1 and a
// fixed English text. The stream and file operations also return result
// codes: S_OK, S_FALSE (no stream contents, or no key for the GUID: no output
// at all),
// E_INVALIDARG (a null argument; a file output naming the input), E_FAIL
// (encryption disabled, a wrong tag or block, a lock held by another user),
// E_OUTOFMEMORY (no stream, or the memory contract refused a chunk).
//
// Exceptions that pass through, per operation (every operation may also
// throw std::bad_alloc):
//  - EncryptString: BadEncryptionException only. DecryptString:
//    BadDecryptionException only (also for a malformed hex text or a legacy
//    text that does not authenticate).
//  - EncryptStream: BadEncryptionException (encryption disabled, no key);
//    the VBase::Message of the serialization service (domain
//    MESSAGE_DOMAIN_WIN32_API, id BLOCK_STREAM_ERROR_NOT_ENOUGH_MEMORY) when
//    `contract` refuses memory part-way; what the plain stream's GetContents
//    throws.
//  - DecryptStream: BadDecryptionException (no key, a chunk that does not
//    authenticate, a chunk size or length out of range);
//    VSerialization::ReadStreamException when the input carries the right
//    tag but its blocks are malformed (a missing tag is E_FAIL); for an input
//    over a file, the file layer's VBase::Message when a read fails.
//  - EncryptFile, DecryptFile: the file layer's VBase::Message
//    (FileSystem/File.h) when the input cannot be opened (a missing input
//    too), the output cannot be opened or created, a lock attempt fails
//    other than by contention, or a read, write, cut or close fails;
//    BadEncryptionException / BadDecryptionException from the encryption
//    service (a damaged or truncated container, another key); for
//    DecryptFile also ReadStreamException when the input carries the right
//    tag but its blocks are malformed.
//  - CreateEncryptorDecryptorW: std::bad_alloc only. IsAESEncrypted(Binary*)
//    throws nothing; IsAESEncrypted(ReadableFile*) throws the file layer's
//    VBase::Message.
//
// Threads: one encryptor serves one caller at a time. Encryptors share their
// key manager, whose calls must be made one at a time.
//
// The slot order of the virtual operations is part of the interface.

#include <cstdint>

#include "KeyManagement/KeyManager.h"
#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VSerialization.h"

namespace VFileSystem {
class ReadableFile;
class WriteableFile;
}

namespace KeyManager {

// The `size` of EncryptOpenStream for an input read to its end. No plaintext
// has this size: the stream form counts its chunk blocks in 32 bits.
inline constexpr std::uint64_t kUnknownStreamSize = UINT64_MAX;

class VTKM_EXPORT EncryptorWrapper {
public:
    // Releases the encryptor's reference on its key manager.
    virtual ~EncryptorWrapper();                                                                     // slot 0
    // The hex text of the UTF-16LE code units of `plaintext` (not null),
    // encrypted with the key. `signature` is carried in the text.
    virtual VBase::ReturnWString EncryptString(const wchar_t* plaintext, std::uint32_t signature) = 0;  // 1
    // The text that EncryptString encrypted; texts of the legacy scheme
    // (signature 00000000 or 00000001) need the legacy password.
    virtual VBase::ReturnWString DecryptString(const wchar_t* text) = 0;                             // 2
    // Encrypts the contents of `plain` into a new memory stream (the stream
    // form: one message cut into chunk blocks of 1 MiB of plaintext, see
    // docs/formats.md), stored through `encrypted` on success; the caller
    // releases it. *encrypted is null after any other result; S_FALSE when
    // `plain` has no contents. `contract` (or null) governs the new stream's
    // memory.
    virtual HRESULT EncryptStream(VSerialization::WriteBlockStream* plain,
                                  VSerialization::WriteBlockStream** encrypted,
                                  VBase::MemoryContract* contract) = 0;                              // 3
    // Decrypts a stream form into a new read stream over the plaintext,
    // stored through `plain` (null after any failure); the caller releases it.
    // The stream is handed out only after the whole form checked: any
    // changed, dropped, added, reordered or foreign chunk block throws
    // BadDecryptionException; a stream with another tag, or whose payload or
    // header block has another type, is E_FAIL.
    // `key`, when not null, is used as the key bytes instead of the key
    // manager's; `tag`, when not null, replaces the expected tag. On every
    // failure the input's Fail() is called once.
    virtual HRESULT DecryptStream(VSerialization::ReadBlockStream* encrypted,
                                  VSerialization::ReadBlockStream** plain, VBase::MemoryContract* contract,
                                  const char* key, const char* tag) = 0;                             // 4
    virtual HRESULT DecryptStream(VSerialization::ReadBlockStream* encrypted,
                                  VSerialization::ReadBlockStream** plain,
                                  VBase::MemoryContract* contract) = 0;                              // 5
    // Writes the whole-file form of `inputPath` to `outputPath`: the checks,
    // then opening the input (shared lock, one attempt: E_FAIL when another
    // user holds it exclusively) and the output, then what EncryptOpenFile
    // does. The output is opened by the output rule: a file that does not
    // exist is created with permissions 0600 (less the umask), an existing
    // regular file is replaced, and an output path whose last component is a
    // symbolic link, or that names a FIFO, device, socket or directory, is
    // refused with E_INVALIDARG before anything is written (never waiting on
    // a FIFO). An output naming the input file itself (by any path) is
    // refused with E_INVALIDARG too. S_FALSE (no key for the GUID) and E_FAIL
    // (encryption disabled) leave no output. A failure after the output was
    // opened leaves no output, except that an output locked by another user
    // is left as it was (E_FAIL).
    virtual HRESULT EncryptFile(const wchar_t* inputPath, const wchar_t* outputPath) = 0;           // 6
    // Writes the plaintext of a whole-file or stream form at `inputPath` to
    // `outputPath`: the checks, then opening the input (as EncryptFile),
    // reading the payload's header, opening the output by the same rule as
    // EncryptFile, then what DecryptOpenFile does. The input is read once,
    // from start to end, never by position or size, so it may be a FIFO or
    // /dev/stdin. An input that is not an encrypted form leaves the output
    // path untouched (E_FAIL), as do S_FALSE (no key), a refused output
    // (E_INVALIDARG) and a stream form's header with a chunk size or count
    // that no writer makes (BadDecryptionException); any later failure
    // leaves no output. No temporary file is ever made.
    virtual HRESULT DecryptFile(const wchar_t* inputPath, const wchar_t* outputPath,
                                VBase::MemoryContract* contract) = 0;                                // 7
    // Encrypts everything `input` yields from its position to its end into
    // the whole-file form, written at `output`'s position. Neither needs to
    // be seekable (a pipe, standard input or output). Result codes as
    // EncryptFile: S_OK; S_FALSE when the key manager holds no key for the
    // GUID, with nothing read or written; E_FAIL when encryption is disabled;
    // E_INVALIDARG for a null file. Read and write failures throw the file
    // layer's message; then, and on every other thrown failure, a seekable
    // output is first cut back to where it started (a pipe keeps what it was
    // given).
    virtual HRESULT EncryptOpenFile(VFileSystem::ReadableFile* input, VFileSystem::WriteableFile* output) = 0;  // 8
    // Decrypts a whole-file or stream form that runs from `input`'s position
    // to its end, writing the plaintext at `output`'s position as it goes.
    // Neither needs to be seekable. Only plaintext whose chunk tag checked is
    // ever written (for the stream form: once its whole chunk block checked).
    // S_OK; S_FALSE when the key manager holds no key for the GUID, with
    // nothing read or written; E_FAIL for an input that is not an encrypted
    // form (another tag, too short, not a block stream), nothing written;
    // E_OUTOFMEMORY when `contract` refuses a chunk block's memory; a damaged,
    // truncated, extended or reordered form, or another key, throws
    // BadDecryptionException ("Decryption failed. Either the encrypted file
    // may have been modified ..."); read and write failures throw the file
    // layer's message. On every failure after output began, a seekable
    // output is cut back to where it started; a pipe keeps what was written.
    virtual HRESULT DecryptOpenFile(VFileSystem::ReadableFile* input, VFileSystem::WriteableFile* output,
                                    VBase::MemoryContract* contract) = 0;                            // 9
    // Encrypts the next `size` bytes of `input` into the stream form (the
    // form EncryptStream makes of a plain stream whose contents are those
    // bytes: DecryptStream reads them back as a block stream, so they should
    // be one), written at `output`'s position as it goes, in constant memory.
    // Neither needs to be seekable: the chunk count is known from `size`.
    // With `size` kUnknownStreamSize, everything `input` yields up to its end
    // is encrypted, and `output` must be seekable: the header is written
    // first with the count 0 (which no reader takes), and the count once the
    // last chunk block is out, so the bytes are those a known size gives;
    // an output that cannot tell its position is E_INVALIDARG, nothing read
    // or written. Result codes as EncryptOpenFile (S_FALSE for no key, E_FAIL
    // when encryption is disabled, E_INVALIDARG for a null file; nothing read
    // or written then); an input that ends before `size` bytes throws what
    // its Read(void*, size) throws; read and write failures throw the file
    // layer's message. On every thrown failure a seekable output is first
    // cut back to where it started.
    virtual HRESULT EncryptOpenStream(VFileSystem::ReadableFile* input, std::uint64_t size,
                                      VFileSystem::WriteableFile* output) = 0;                       // 10
};

// A new encryptor for the key `keyGuid` of `keyManager`, owned by the caller
// (delete it). Null when `keyManager` is null or does not hold the key.
// `legacyPassword` (or null) enables decryption of legacy texts.
VTKM_EXPORT EncryptorWrapper* CreateEncryptorDecryptorW(GUID keyGuid, KeyManager* keyManager,
                                                        const wchar_t* legacyPassword);

// True when `data` holds at least the first 43 bytes of a stream form or
// whole-file form (the tag "VLTN_ENCRYPT_VER_10" at bytes 24 to 42). Only the
// tag is looked at: whether the rest decrypts is decryption's business.
VTKM_EXPORT bool IsAESEncrypted(VDataType::Binary* data);
// True when the 44 bytes at the file's position hold the tag at offset 24.
// On a file of 44 bytes or more the position is left at 0; on a shorter one
// it is not moved. File-layer errors are thrown.
VTKM_EXPORT bool IsAESEncrypted(VFileSystem::ReadableFile* file);

}  // namespace KeyManager
