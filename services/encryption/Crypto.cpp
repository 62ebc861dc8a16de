// Crypto(): the implementation the library uses. Built once per
// implementation, with VTKM_CRYPTO_GCRYPT telling which; CMake links the one
// that VTKM_CRYPTO names.

#include "services/encryption/Primitives.h"

namespace VEncryptor::detail {

const CryptoPrimitives& Crypto() noexcept {
#if VTKM_CRYPTO_GCRYPT
    return GcryptPrimitives();
#else
    return OpenSslPrimitives();
#endif
}

}  // namespace VEncryptor::detail
