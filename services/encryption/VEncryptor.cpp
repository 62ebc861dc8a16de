#include "services/VEncryptor.h"

namespace VEncryptor {

EncryptionVersion GetHighestVersionRIPEMD160() { return ENCRYPTION_VERSION_RIPEMD160_1; }

}  // namespace VEncryptor
