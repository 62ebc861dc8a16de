#pragma once

// Helpers of the reliability suites and of the stress program: key managers
// and encryptors held by RAII, the keys a key manager holds, descriptor
// counts, and what a directory holds. No GoogleTest here: the stress program
// uses these too; failures are thrown as std::runtime_error.

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagement/KeyManagerImpl.h"
#include "TestSupport.h"
#include "platform/Memory.h"
#include "services/VBase.h"
#include "services/VSerialization.h"

namespace vtkm_reliability {

struct ReleaseKeyManager {
    void operator()(KeyManager::KeyManager* km) const noexcept { km->Release(); }
};
using KeyManagerPtr = std::unique_ptr<KeyManager::KeyManagerImpl, ReleaseKeyManager>;

struct DeleteEncryptor {
    void operator()(KeyManager::EncryptorWrapper* e) const noexcept { delete e; }
};
using EncryptorPtr = std::unique_ptr<KeyManager::EncryptorWrapper, DeleteEncryptor>;

struct ReleaseWrite {
    void operator()(VSerialization::WriteBlockStream* s) const noexcept { s->Release(); }
};
using WriteStreamPtr = std::unique_ptr<VSerialization::WriteBlockStream, ReleaseWrite>;

// A key manager for the two paths (not initialised); throws when none is made.
inline KeyManagerPtr NewKeyManager(const std::filesystem::path& store, const std::filesystem::path& keyFile) {
    KeyManager::KeyManager* made = nullptr;
    if (KeyManager::CreateKeyManager(&made, store.wstring().c_str(), keyFile.wstring().c_str()) != S_OK || !made) {
        throw std::runtime_error("CreateKeyManager failed");
    }
    return KeyManagerPtr(static_cast<KeyManager::KeyManagerImpl*>(made));
}

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};
// The keys that hold bytes, id to bytes.
using KeySet = std::map<GUID, std::string, GuidLess>;

// The bytes of key `id` as `km` hands them out (the copy wiped and freed as
// the contract asks); nothing when GetKey does not give the key.
inline std::optional<std::string> KeyBytesOf(KeyManager::KeyManager& km, const GUID& id) {
    const std::wstring text = VBase::Guid2String(id).str();
    std::uint32_t status = 0;
    std::wstring echoed;
    KeyManager::KeyMaterial material{};
    if (km.GetKey(&text, &status, &echoed, &material) != S_OK) return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(material.keyBytes), material.keyLength);
    platform::Wipe(material.keyBytes, material.keyLength + 1);
    std::free(material.keyBytes);
    return bytes;
}

// The keys `km` lists, with their bytes. Throws when a listed key cannot be
// had.
inline KeySet KeysOf(KeyManager::KeyManager& km) {
    std::uint64_t count = 0;
    km.ListKeys(nullptr, 0, &count);
    std::vector<GUID> ids(count);
    if (km.ListKeys(ids.data(), ids.size(), &count) != S_OK) throw std::runtime_error("ListKeys failed");
    KeySet keys;
    for (const GUID& id : ids) {
        std::optional<std::string> bytes = KeyBytesOf(km, id);
        if (!bytes) throw std::runtime_error("GetKey failed for a listed key");
        keys[id] = std::move(*bytes);
    }
    return keys;
}

inline GUID GuidOf(const wchar_t* text) {
    GUID g{};
    if (!VBase::String2Guid(g, text)) throw std::invalid_argument("not a GUID");
    return g;
}

inline HRESULT CreateKey(KeyManager::KeyManager& km, const GUID& id) {
    const KeyManager::KeyIdentifier identifier{VBase::Guid2String(id).str(), 1};
    std::uint32_t status = 0;
    std::wstring echoed;
    return km.CreateKey(2, &identifier, &status, &echoed);
}

inline HRESULT DeleteKey(KeyManager::KeyManager& km, const GUID& id) {
    const std::wstring text = VBase::Guid2String(id).str();
    std::wstring echoed;
    return km.DeleteKey(&text, &echoed);
}

#if defined(_WIN32)
// The number of handles this process has open: files and the rest, which
// compared before and after an operation shows a leaked file all the same.
inline int OpenDescriptors() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}
#else
// The number of descriptors this process has open.
inline int OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the listing's own descriptor
}
#endif

// Names in `dir` that a finished operation must not leave: temporary files of
// key-store saves (".<store>.tmp.<random>"), and the temporary file that
// stream decryption once made ("<output>.deccipher") and must never make
// again.
inline std::vector<std::string> LeftoverFiles(const std::filesystem::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const bool storeTemporary = name.size() > 1 && name[0] == '.' && name.find(".tmp.") != std::string::npos;
        const bool decryptTemporary =
            name.size() >= 10 && name.compare(name.size() - 10, 10, ".deccipher") == 0;
        if (storeTemporary || decryptTemporary) found.push_back(name);
    }
    return found;
}

// The whole file, read in one go (the test helper's character-by-character
// read is slow in unoptimised sanitizer builds, and these files are large).
inline std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::string bytes(std::filesystem::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline std::string Pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 2654435761u >> 13 ^ seed ^ i >> 10);
    return s;
}

}  // namespace vtkm_reliability
