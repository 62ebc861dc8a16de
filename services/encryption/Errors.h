#pragma once

// The texts and the throwing helpers of the encryption service's exceptions.
// Internal to the library.

namespace VEncryptor::detail {

inline constexpr wchar_t kCorruptedData[] = L"Corrupted data.";
inline constexpr wchar_t kDataDecryptionFailed[] =
    L"Decryption failed. Either the encrypted data may have been modified or the decryption key is different "
    L"from the encryption key.";
inline constexpr wchar_t kFileDecryptionFailed[] =
    L"Decryption failed. Either the encrypted file may have been modified or the decryption key is different "
    L"from the encryption key.";
inline constexpr wchar_t kEncryptionFailed[] = L"Encryption failed.";

// Throw VBase::ExceptionImpl<BadEncryptionException> or
// VBase::ExceptionImpl<BadDecryptionException> with domain
// MESSAGE_DOMAIN_UNKNOWN, id -1 and `text`.
[[noreturn]] void ThrowBadEncryption(const wchar_t* text);
[[noreturn]] void ThrowBadDecryption(const wchar_t* text);

}  // namespace VEncryptor::detail
