// The master key: PBKDF2-HMAC-SHA256 over the raw bytes of the key file.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem/Internal.h"
#include "KeyManagement/KeyManagerImpl.h"
#include "platform/Error.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "services/SecretMemory.h"
#include "services/encryption/Primitives.h"

namespace KeyManager {
namespace {

using Cause = FailureInfo::Cause;

// Used as 32 characters, not decoded as hex; no terminating zero.
constexpr char kSalt[] = "3C5E91B07D2F4A68B1E0C9D4F6A2873B";
constexpr int kSaltLength = 32;
static_assert(sizeof kSalt == kSaltLength + 1);
constexpr int kIterations = 100000;
constexpr std::int64_t kMaxPasswordBytes = 0x7FFFFFFF;

// Secret bytes wiped when they go out of scope.
struct ScopedSecret {
    explicit ScopedSecret(std::size_t size) : bytes(size) {}
    ~ScopedSecret() { platform::Wipe(bytes.data(), bytes.size()); }
    std::vector<unsigned char> bytes;
};

// What tells the key file at `path` from another one: its identity, size and
// last write. Read by path once the file is open; a file changed between the
// two only makes the next save derive the master key again to compare.
bool Describe(const std::string& path, KeyFileRecord& record) {
    platform::PathAttributes attributes;
    if (!platform::GetPathIdentity(path.c_str(), &record.identity) ||
        !platform::GetPathAttributes(path.c_str(), &attributes)) {
        return false;
    }
    record.size = attributes.size;
    record.lastWriteSeconds = attributes.lastWriteSeconds;
    record.lastWriteNanoseconds = attributes.lastWriteNanoseconds;
    return true;
}

bool SameKeyFile(const KeyFileRecord& a, const KeyFileRecord& b) {
    return a.identity.SameFileAs(b.identity) && a.size == b.size && a.lastWriteSeconds == b.lastWriteSeconds &&
           a.lastWriteNanoseconds == b.lastWriteNanoseconds;
}

}  // namespace

HRESULT KeyManagerImpl::DeriveMasterKeyFrom(const std::wstring& path, std::unique_ptr<VSecret::Bytes>& key,
                                            KeyFileRecord& record) {
    std::string native;
    if (!VFileSystem::detail::ToNativePath(path.c_str(), &native)) {
        return Failure(E_FAIL, Cause::InvalidArgument, path);  // a name the system cannot hold
    }
    // Opened without waiting: a FIFO or a device at the path is refused at once.
    platform::UniqueFile file(platform::OpenRegularForReading(native.c_str()));
    std::int64_t size = 0;
    if (!file.Valid() || !platform::GetFileSize(file.Get(), &size) || !Describe(native, record)) {
        return Failure(E_FAIL, Cause::KeyFile, path);
    }
    if (size <= 0) return Failure(E_FAIL, Cause::KeyFile, path, 0);
    ScopedSecret password(static_cast<std::size_t>(std::min(size, kMaxPasswordBytes)));
    std::size_t done = 0;
    if (!platform::ReadFully(file.Get(), password.bytes.data(), password.bytes.size(), &done)) {
        return Failure(E_FAIL, Cause::KeyFile, path);
    }
    // A file cut while it was read: the bytes read are not the key file.
    if (done != password.bytes.size()) return Failure(E_FAIL, Cause::KeyFile, path, platform::kErrorHandleEof);
    file.Reset();

    std::array<unsigned char, 32> derived{};
    const bool ok = VEncryptor::detail::Crypto().Pbkdf2(
        VEncryptor::detail::Digest::kSha256, password.bytes,
        VEncryptor::detail::ByteView(reinterpret_cast<const unsigned char*>(kSalt), kSaltLength), kIterations,
        derived.data(), derived.size());
    if (ok) key = std::make_unique<VSecret::Bytes>(derived.data(), derived.size());
    platform::Wipe(derived.data(), derived.size());
    if (!ok) return Failure(E_FAIL, Cause::KeyFile, path, 0);
    record.path = path;
    return S_OK;
}

HRESULT KeyManagerImpl::DeriveMasterKey() {
    std::unique_ptr<VSecret::Bytes> key;
    KeyFileRecord record;
    const HRESULT hr = DeriveMasterKeyFrom(keyPath_, key, record);
    if (FAILED(hr)) return hr;
    masterKey_ = std::move(key);
    keyFile_ = std::move(record);
    return S_OK;
}

// A save writes the store only under the master key of the key file that the
// configuration names: the path must be the one the key was derived from,
// and the file there the same one (or, when it was replaced, one that yields
// the same master key).
HRESULT KeyManagerImpl::CheckMasterKeyOrigin() {
    if (!masterKey_) return Failure(E_FAIL, Cause::Configuration, L"", 0);
    if (keyFile_.path != keyPath_) return Failure(E_FAIL, Cause::KeyFile, keyPath_, 0);
    std::string native;
    KeyFileRecord now;
    if (!VFileSystem::detail::ToNativePath(keyPath_.c_str(), &native) || !Describe(native, now)) {
        return Failure(E_FAIL, Cause::KeyFile, keyPath_);
    }
    if (SameKeyFile(now, keyFile_)) return S_OK;
    std::unique_ptr<VSecret::Bytes> key;
    KeyFileRecord record;
    const HRESULT hr = DeriveMasterKeyFrom(keyPath_, key, record);
    if (FAILED(hr)) return hr;
    if (key->GetSize() != masterKey_->GetSize() ||
        !VSecret::Equal(key->GetData(), masterKey_->GetData(), key->GetSize())) {
        return Failure(E_FAIL, Cause::KeyFile, keyPath_, 0);
    }
    keyFile_ = std::move(record);
    return S_OK;
}

}  // namespace KeyManager
