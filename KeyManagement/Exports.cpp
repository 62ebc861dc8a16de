// The library's exported entry points.

#include <memory>

#include "KeyManagement/KeyManager.h"
#include "KeyManagement/KeyManagerImpl.h"

namespace KeyManager {

HRESULT CreateKeyManager(KeyManager** out, const wchar_t* keyStorePath, const wchar_t* keyPath) {
    if (!out) return E_INVALIDARG;
    // An exception from construction (allocation) reaches the caller, with
    // the memory released and nothing stored through `out`.
    auto* object = new KeyManagerImpl(keyStorePath, keyPath);
    *out = object;
    object->AddRef();
    return S_OK;
}

VEncryptor::EncryptionVersion GetHighestVersionRIPEMD160() { return VEncryptor::GetHighestVersionRIPEMD160(); }

}  // namespace KeyManager
