#pragma once

// Encryption service.

#include <cstdint>

#include "services/VBase.h"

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

}  // namespace VEncryptor
