// The master key: PBKDF2-HMAC-SHA256 over the raw bytes of the key file.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "FileSystem/File.h"
#include "KeyManagement/KeyManagerImpl.h"

namespace KeyManager {
namespace {

// Used as 32 characters, not decoded as hex; no terminating zero.
constexpr char kSalt[] = "3C5E91B07D2F4A68B1E0C9D4F6A2873B";
constexpr int kSaltLength = 32;
static_assert(sizeof kSalt == kSaltLength + 1);
constexpr int kIterations = 100000;
constexpr std::int64_t kMaxPasswordBytes = 0x7FFFFFFF;

// Wipes a fixed-size secret when it goes out of scope.
template <std::size_t N>
struct ScopedSecret {
    std::array<unsigned char, N> bytes{};
    ~ScopedSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

HRESULT KeyManagerImpl::DeriveMasterKey() {
    VFileSystem::ReadableFilePtr file;
    try {
        file = VFileSystem::CreateReadableFile(keyPath.c_str());
    } catch (const VBase::Message&) {
        return E_FAIL;
    }
    if (!file) return E_FAIL;

    // Errors after the open (size, read) reach the caller as the file
    // layer's message; masterKey is untouched until the derivation succeeded.
    const std::int64_t size = file->GetSize();
    if (size <= 0) return E_FAIL;
    const std::int64_t n = std::min(size, kMaxPasswordBytes);
    std::unique_ptr<VDataType::Binary> password(VDataType::CreateBinary(static_cast<std::size_t>(n), nullptr));
    file->Read(password->GetData(), static_cast<std::uint64_t>(n));
    file.reset();

    ScopedSecret<32> derived;
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password->GetData()), static_cast<int>(n),
                          reinterpret_cast<const unsigned char*>(kSalt), kSaltLength, kIterations, EVP_sha256(),
                          static_cast<int>(derived.bytes.size()), derived.bytes.data()) != 1) {
        return E_FAIL;
    }
    masterKey = std::make_unique<VSecret::Bytes>(derived.bytes.data(), derived.bytes.size());
    return S_OK;
}

}  // namespace KeyManager
