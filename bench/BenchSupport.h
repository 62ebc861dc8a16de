#pragma once

// What the benchmarks share: random bytes, a scratch directory, key stores of
// a given number of keys, and the key managers loaded from them.
//
// Fixtures are made once per process and kept until it exits, so that every
// repetition of a benchmark (repetitions are interleaved with those of other
// benchmarks) measures the operation and not the making of its inputs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KeyManagement/KeyManager.h"
#include "services/VBase.h"

namespace bench {

inline constexpr std::int64_t KiB = 1024;
inline constexpr std::int64_t MiB = 1024 * KiB;

// `size` random bytes; throws std::runtime_error when OpenSSL cannot give them.
std::vector<unsigned char> RandomBytes(std::size_t size);

void WriteBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

// A directory of its own under the temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The process's scratch directory (made on first use, removed at exit).
const ScratchDir& Scratch();

// Releases a key manager reference.
struct KeyManagerRelease {
    void operator()(KeyManager::KeyManager* km) const noexcept { km->Release(); }
};
using KeyManagerPtr = std::unique_ptr<KeyManager::KeyManager, KeyManagerRelease>;

// A key store of `keyCount` random keys under the master key of KeyFile(),
// written once by the library's own save. The ids are listed in a shuffled
// order, as GUIDs and as the text form that GetKey takes.
struct Store {
    std::wstring storePath;
    std::vector<GUID> ids;
    std::vector<std::wstring> idTexts;
    std::int64_t fileSize = 0;
};
const Store& StoreOf(std::size_t keyCount);

// The key file (64 random bytes) of every store.
const std::wstring& KeyFile();

// A new copy of the store of `keyCount` keys at a path of its own, for
// benchmarks that change it.
std::wstring CopyOfStore(std::size_t keyCount);

// A key manager initialised on the store of `keyCount` keys (shared; the
// caller must not change it).
KeyManager::KeyManager& LoadedKeyManager(std::size_t keyCount);

// A key manager created and initialised on `storePath`; throws
// std::runtime_error when that fails.
KeyManagerPtr OpenKeyManager(const std::wstring& storePath);

std::wstring Wide(const std::filesystem::path& path);

}  // namespace bench
