#pragma once

// Encryption service: the AES encryptor (version 3 container), hex texts with
// a signature, and the legacy RIPEMD-160 text scheme.
//
// Formats (docs/formats.md has the byte diagrams):
//
//  - AES container, written by buffer and file encryption:
//
//      C3 56 4B kind | salt (24) | commitment (32) | chunk 0 | ... | final chunk
//
//    kind is 01 for buffer encryption, 02 for file encryption and 03 for
//    the encryptors' stream form (written by KeyManagement); each kind
//    decrypts through its own operation only. The body
//    after the 4-byte preamble is Cobblestone-256 (HKDF-Expand-SHA-512 and
//    AES-256-GCM) with the preamble as its context. Each chunk is the
//    AES-256-GCM ciphertext of up to 16384 plaintext bytes followed by its
//    16-byte tag; every chunk but the last holds exactly 16384 bytes, the last
//    holds fewer (possibly none).
//  - Hex text: "00000002" | signature (8 hex digits) | data as hex, upper case.
//  - Legacy text: version (8 hex digits) | hex of salt (16) | C | T (20).
//
// Failures are thrown as VBase::ExceptionImpl<BadEncryptionException> or
// VBase::ExceptionImpl<BadDecryptionException> with domain
// MESSAGE_DOMAIN_UNKNOWN and id -1, except where an operation says it
// returns null. Catch them as VBase::Message.
//
// Threading: the functions may be called from any thread. An encryptor object
// keeps cipher and MAC contexts of its own: use one object from one thread at
// a time.

#include <cstddef>
#include <cstdint>

#include "services/VBase.h"
#include "services/VDataType.h"

namespace VFileSystem {
class ReadableFile;
class WriteableFile;
}  // namespace VFileSystem

namespace VEncryptor {

// Versions of the legacy RIPEMD-160 text scheme.
enum EncryptionVersion : std::uint32_t {
    ENCRYPTION_VERSION_RIPEMD160_0 = 0,
    ENCRYPTION_VERSION_RIPEMD160_1 = 1,
};

// Versions of the AES container; 3 is the only one.
enum AESEncryptionVersion : std::uint32_t {
    AES_ENCRYPTION_VERSION_3 = 3,
};

// The highest version of the legacy scheme that this service reads (1).
VTKM_EXPORT EncryptionVersion GetHighestVersionRIPEMD160();

// ---------------------------------------------------------------------------
// Exceptions. Both are messages; the constructor from a Message copies it, so
// that VBase::ExceptionImpl<T>(message) can throw one.
class VTKM_EXPORT BadEncryptionException : public VBase::Message {
public:
    BadEncryptionException() = default;
    explicit BadEncryptionException(const VBase::Message& message);
};

class VTKM_EXPORT BadDecryptionException : public VBase::Message {
public:
    BadDecryptionException() = default;
    explicit BadDecryptionException(const VBase::Message& message);
};

// ---------------------------------------------------------------------------
// AES encryptor of the version 3 container, bound to one 32-byte key. The
// object keeps the key only inside its crypto library's contexts, which are
// wiped when it is destroyed. Destroy it with `delete`.
//
// The virtual operations are in their fixed slot order.
class VTKM_EXPORT AESEncryptorDecryptor {
public:
    virtual ~AESEncryptorDecryptor();
    AESEncryptorDecryptor(const AESEncryptorDecryptor&) = delete;
    AESEncryptorDecryptor& operator=(const AESEncryptorDecryptor&) = delete;

    // Encrypts `input` from its current position to its end into one
    // container of kind 02, written at `output`'s current position, which
    // advances past it. Streams in units of up to 256 KiB; never holds the
    // whole file, and never asks the input for its size or position, so
    // either file may be a pipe. Throws the file layer's message when a read
    // or write fails, BadEncryptionException ("Encryption failed.") when
    // encryption itself fails, and std::bad_alloc when its buffers (about
    // 512 KiB) cannot be had; in every case a seekable output is first cut
    // back to the position where it started (a failure of that cut is not
    // reported over the first one; a pipe keeps what it was given).
    virtual void EncryptFile(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) = 0;

    // Encrypts `size` bytes at `data` (null is allowed when `size` is 0) into
    // a new container of kind 01. Returns a buffer from malloc of
    // *outLength bytes that the caller releases with free(); null (and
    // *outLength 0) on failure, e.g. a null `outLength`.
    virtual unsigned char* EncryptBuffer(const void* data, std::size_t size, std::size_t* outLength) = 0;

    // Decrypts one container of kind 02 that runs from `input`'s current
    // position to its end, writing the plaintext at `output`'s current
    // position chunk by chunk as each chunk is authenticated. The input is
    // read once, front to back; either file may be a pipe. Throws
    // BadDecryptionException ("Decryption failed. Either the encrypted file
    // may have been modified or the decryption key is different from the
    // encryption key.") when the container is damaged, truncated, extended or
    // made with another key, passes the file layer's message on when a read
    // or write fails, and throws std::bad_alloc as EncryptFile; in every case
    // a seekable output is first cut back to the position where it started,
    // so no partial plaintext stays behind. Plaintext is written only once
    // its chunk has been authenticated. A container of another kind fails.
    virtual void DecryptFile(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) = 0;

    // Decrypts one container of kind 01 of `size` bytes at `data` (a
    // container of another kind fails).
    // Returns the plaintext in a buffer from malloc of *outLength bytes (never
    // null on success, even for an empty plaintext) that the caller releases
    // with free(), after wiping it if it matters. Returns null and sets
    // *outLength to 0 when the data were modified, truncated or extended, or
    // the key differs; no plaintext is handed out then.
    virtual unsigned char* DecryptBuffer(const void* data, std::size_t size, std::size_t* outLength) = 0;

    // The most plaintext bytes that callers should give one buffer
    // encryption when they cut long data into pieces: 1048576.
    virtual std::size_t GetMaxChunkSize() const = 0;

protected:
    AESEncryptorDecryptor() = default;
};

// A new AES encryptor for the `keyLength` bytes at `key`, owned by the caller.
// Null when `key` is null, `keyLength` is not 32, `version` is not 3, or the
// cryptographic library cannot provide AES-256-GCM and HMAC-SHA-512.
VTKM_EXPORT AESEncryptorDecryptor* CreateAESEncryptorDecryptor(const unsigned char* key, std::size_t keyLength,
                                                               AESEncryptionVersion version);

// ---------------------------------------------------------------------------
// Hex texts.

// With `withSignature` true: "00000002", then `signature` as 8 hex digits,
// then the bytes of `data` as hex. With it false: the bytes of `data` alone.
// Digits are upper case, or lower case with `lowerCase` true. The system calls
// it with (data, signature, true, false).
VTKM_EXPORT VBase::ReturnWString HexEncodeWithSignature(const VDataType::Binary& data, std::uint32_t signature,
                                                        bool withSignature, bool lowerCase);

// The bytes that HexEncodeWithSignature encoded, in a new Binary owned by the
// caller (never null). With `withSignature` true the text must hold at least
// 16 hex digits and begin with "00000002" (the signature digits that follow
// are not judged); with it false the whole text is data. Either case of hex
// digit is accepted. Throws ExceptionImpl<BadDecryptionException> with the
// text "Corrupted data." for a null text, an odd length, a character that is
// not a hex digit, too few digits or another first eight digits.
VTKM_EXPORT VDataType::Binary* HexDecodeWithSignature(const wchar_t* text, bool withSignature);

// ---------------------------------------------------------------------------
// Legacy RIPEMD-160 text scheme, bound to one password. Texts are read by the
// system and written only by tests. Destroy with `delete`.
//
// The virtual operations are in their fixed slot order; EncryptText comes
// after the operations the system calls.
class VTKM_EXPORT EncryptorDecryptor {
public:
    virtual ~EncryptorDecryptor();
    EncryptorDecryptor(const EncryptorDecryptor&) = delete;
    EncryptorDecryptor& operator=(const EncryptorDecryptor&) = delete;

    // The plaintext of a legacy text (version 0 or 1). Throws
    // ExceptionImpl<BadDecryptionException>: "Corrupted data." for a text
    // that is not a legacy text of a known version, and "Decryption failed.
    // Either the encrypted data may have been modified or the decryption key
    // is different from the encryption key." when its tag does not match
    // (another password, or a changed text). Nothing is decrypted before the
    // tag has been checked.
    virtual VBase::ReturnWString DecryptText(const wchar_t* text) = 0;

    // A legacy text of `version` for `plaintext` with a fresh random salt.
    // Throws ExceptionImpl<BadEncryptionException> for a null text, a
    // character above U+10FFFF, an unknown version or a failure of the
    // cryptographic library.
    virtual VBase::ReturnWString EncryptText(const wchar_t* plaintext, EncryptionVersion version) = 0;

protected:
    EncryptorDecryptor() = default;
};

// A new legacy encryptor for `password` (its UTF-16LE code units are the
// PBKDF2 password), owned by the caller. Null when `password` is null or holds
// a character above U+10FFFF, or when the cryptographic library offers no
// RIPEMD-160 (the scheme is then unavailable).
VTKM_EXPORT EncryptorDecryptor* CreateRIPEMD160EncryptorDecryptor(const wchar_t* password);

}  // namespace VEncryptor
