/*
 * Defines the encryptor interfaces' out-of-line destructors, the exception constructors and the
 * two helpers that raise those exceptions. Each helper wraps a wide-character text in a
 * VBase::Message with the unknown domain and id -1, then throws it inside VBase::ExceptionImpl of
 * the matching exception type.
 */
#include "services/VEncryptor.h"

#include "services/encryption/Errors.h"

namespace VEncryptor {

EncryptionVersion GetHighestVersionRIPEMD160() { return ENCRYPTION_VERSION_RIPEMD160_1; }

BadEncryptionException::BadEncryptionException(const VBase::Message& message) : VBase::Message(message) {}
BadDecryptionException::BadDecryptionException(const VBase::Message& message) : VBase::Message(message) {}

AESEncryptorDecryptor::~AESEncryptorDecryptor() = default;
EncryptorDecryptor::~EncryptorDecryptor() = default;

namespace detail {

namespace {

VBase::Message MakeMessage(const wchar_t* text) {
    VBase::Message message;
    message.SetDomainAndID(VBase::MESSAGE_DOMAIN_UNKNOWN, -1);
    message.SetMessage(text);
    return message;
}

}  // namespace

void ThrowBadEncryption(const wchar_t* text) {
    throw VBase::ExceptionImpl<BadEncryptionException>(MakeMessage(text));
}

void ThrowBadDecryption(const wchar_t* text) {
    throw VBase::ExceptionImpl<BadDecryptionException>(MakeMessage(text));
}

}  // namespace detail

}  // namespace VEncryptor
