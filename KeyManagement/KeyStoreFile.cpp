// Loading and saving the key-store file.
//
// A save never rewrites the store in place. The tag and ciphertext go to a new
// file ".<store name>.tmp.<random>" beside the store (created exclusively,
// mode 0600 or the old store's mode, locked exclusively), which is synced,
// renamed over the store and followed by a sync of the directory; only then
// does the save report success. A reader therefore always sees a complete old
// or a complete new store, and a crash at any point leaves one of the two.
//
// Locks keep the meaning callers see on the file the path names: a save takes
// the existing store's exclusive lock with one attempt (refused: E_FAIL), and
// holds it, with the new file's, until the directory is synced. A load takes
// the shared lock with one attempt and reads whether or not it got it.
//
// No lost updates: the key manager remembers the SHA-256 of the store as it
// last loaded or saved it (or that there was none). Under the exclusive lock
// a save compares it with the file now at the path and refuses (E_FAIL) when
// another process saved, created or removed the store since.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem/File.h"
#include "FileSystem/FileSystemUtils.h"
#include "KeyManagement/KeyManagerImpl.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Paths.h"
#include "services/TextCodec.h"

namespace KeyManager {
namespace {

// "VLTN_KEY_STORE_VER_1.2" and its terminating zero byte.
constexpr char kTag[] = "VLTN_KEY_STORE_VER_1.2";
constexpr std::size_t kTagLength = sizeof kTag;
static_assert(kTagLength == 23);

// How often a load or save reopens a store that another save replaced
// between the open and the lock.
constexpr int kReopenAttempts = 5;

using Sha256 = std::array<unsigned char, 32>;

bool Digest(const unsigned char* data, std::size_t size, Sha256& out) {
    unsigned int length = 0;
    return EVP_Digest(data, size, out.data(), &length, EVP_sha256(), nullptr) == 1 && length == out.size();
}

// An open descriptor of the platform layer, closed once.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(platform::FileHandle fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Close(); }
    platform::FileHandle Get() const { return fd_; }
    bool Valid() const { return fd_ != platform::kInvalidFile; }
    void Reset(platform::FileHandle fd) {
        Close();
        fd_ = fd;
    }
    void Close() {
        if (Valid()) platform::CloseFile(fd_);
        fd_ = platform::kInvalidFile;
    }

private:
    platform::FileHandle fd_ = platform::kInvalidFile;
};

struct FreeDeleter {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};

struct StreamReleaser {
    void operator()(VSerialization::WriteBlockStream* s) const noexcept { s->Release(); }
    void operator()(VSerialization::ReadBlockStream* s) const noexcept { s->Release(); }
};

// The directory part of a path ("." for a bare name) and the name itself.
void SplitPath(const std::string& path, std::string& directory, std::string& name) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        directory = ".";
        name = path;
    } else {
        directory = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// `text` with fnmatch's special characters escaped.
std::string EscapePattern(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string TemporaryPrefix(const std::string& name) { return "." + name + ".tmp."; }

// Reads the whole open file from its start.
bool ReadWholeFile(platform::FileHandle fd, std::vector<unsigned char>& bytes) {
    std::int64_t size = 0;
    if (!platform::GetFileSize(fd, &size) || size < 0) return false;
    if (!platform::Seek(fd, 0, platform::SeekFrom::Begin, nullptr)) return false;
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    if (!platform::ReadFully(fd, bytes.data(), bytes.size(), &done)) return false;
    bytes.resize(done);
    return true;
}

// Removes temporary files of earlier saves of the store that died before they
// finished. A file whose lock cannot be taken belongs to a live saver.
void RemoveAbandonedTemporaries(const std::string& directory, const std::string& name) {
    std::vector<std::string> names;
    if (!platform::ListDirectory(directory.c_str(), (EscapePattern(TemporaryPrefix(name)) + "*").c_str(), &names)) {
        return;
    }
    for (const std::string& entry : names) {
        const std::string path = JoinPath(directory, entry);
        Descriptor fd(platform::OpenExistingForUpdate(path.c_str()));
        if (!fd.Valid() || !platform::LockFile(fd.Get(), platform::LockType::Exclusive, false)) continue;
        // Only remove the name if it still names the file we locked.
        platform::FileIdentity locked;
        platform::FileIdentity named;
        if (platform::GetFileIdentity(fd.Get(), &locked) && platform::GetPathIdentity(path.c_str(), &named) &&
            locked.SameFileAs(named)) {
            platform::RemovePath(path.c_str());
        }
    }
}

// Whether `path` certainly holds no store: nothing is there, or a directory.
// False when the path cannot be examined (an I/O error, no permission), so
// that a store that cannot be reached is never taken for a missing one.
bool HoldsNoStore(const std::string& path) {
    platform::PathAttributes attributes;
    if (platform::GetPathAttributes(path.c_str(), &attributes)) return attributes.directory;
    const std::uint32_t error = platform::GetLastError();
    return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
}

}  // namespace

HRESULT KeyManagerImpl::LoadKeyStore() {
    if (!VFileSystem::IsFile(keyStorePath.c_str())) {
        // "No store" would hand out the table in memory as the store's
        // contents; when the path could not even be examined, that is unknown.
        if (!HoldsNoStore(VText::WideToUtf8(keyStorePath))) {
            fingerprint = {StoreFingerprint::State::Unknown, keyStorePath, {}};
            return E_FAIL;
        }
        fingerprint = {StoreFingerprint::State::Absent, keyStorePath, {}};
        return S_OK;
    }
    // Until this load succeeds, the file at the path is not one this key
    // manager has read: a save must not replace it.
    fingerprint = {StoreFingerprint::State::Unknown, keyStorePath, {}};

    std::unique_ptr<VDataType::Binary> contents;
    try {
        VFileSystem::ReadableFilePtr file;
        VFileSystem::ReadLockGuard guard;
        for (int attempt = 0;; ++attempt) {
            file = VFileSystem::CreateReadableFile(keyStorePath.c_str());
            guard = VFileSystem::ReadLockGuard(file.get(), VFileSystem::LockWait::OneAttempt);
            // A save replaces the store by renaming; the file we locked may
            // already be the previous one. Without the lock, reading the
            // open file still gives one complete store.
            if (!guard.IsLocked() || file->IsSameFile(nullptr) || attempt + 1 == kReopenAttempts) break;
            guard.Unlock();
        }
        const std::int64_t size = file->GetSize();
        if (size < static_cast<std::int64_t>(kTagLength)) return E_FAIL;
        contents.reset(VDataType::CreateBinary(static_cast<std::size_t>(size), nullptr));
        file->Read(contents->GetData(), static_cast<std::uint64_t>(size));
    } catch (const VBase::Message&) {
        return E_FAIL;
    }
    if (std::memcmp(contents->GetData(), kTag, kTagLength) != 0) keyStoreFormatCurrent = false;

    Sha256 digest;
    if (!Digest(contents->GetData(), contents->GetSize(), digest)) return E_FAIL;

    std::unique_ptr<VDataType::Binary> plaintext;
    HRESULT hr = DecryptKeyStore(contents->GetData() + kTagLength, contents->GetSize() - kTagLength, plaintext);
    if (FAILED(hr)) return hr;
    std::unique_ptr<VSerialization::ReadBlockStream, StreamReleaser> stream(
        VSerialization::ConvertBinary2ReadBlockStream(plaintext.release(), nullptr));
    if (!stream) return E_OUTOFMEMORY;
    hr = ReadKeyTable(stream.get());
    if (SUCCEEDED(hr)) fingerprint = {StoreFingerprint::State::Present, keyStorePath, digest};
    return hr;
}

HRESULT KeyManagerImpl::SaveKeyStore() {
    // The file's bytes: tag and ciphertext.
    std::vector<unsigned char> bytes;
    try {
        std::unique_ptr<VSerialization::WriteBlockStream, StreamReleaser> stream(
            VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
        if (!stream) return E_FAIL;
        HRESULT hr = WriteKeyTable(stream.get());
        if (FAILED(hr)) return hr;
        unsigned char* raw = nullptr;
        std::uint64_t length = 0;
        hr = EncryptKeyStore(stream.get(), &raw, &length);
        if (FAILED(hr)) return hr;
        std::unique_ptr<unsigned char, FreeDeleter> ciphertext(raw);
        bytes.reserve(kTagLength + length);
        bytes.insert(bytes.end(), kTag, kTag + kTagLength);
        bytes.insert(bytes.end(), raw, raw + length);
    } catch (const VBase::Message&) {
        return E_FAIL;
    }
    Sha256 digest;
    if (!Digest(bytes.data(), bytes.size(), digest)) return E_FAIL;

    const std::string path = VText::WideToUtf8(keyStorePath);
    if (path.empty()) return E_FAIL;
    std::string directory;
    std::string name;
    SplitPath(path, directory, name);

    // Lock the store the path names now (or find that there is none).
    Descriptor store;
    bool newStore = false;
    for (int attempt = 0;; ++attempt) {
        store.Reset(platform::OpenExistingForUpdate(path.c_str()));
        if (!store.Valid()) {
            if (platform::GetLastError() != platform::kErrorFileNotFound) return E_FAIL;
            newStore = true;
            break;
        }
        if (!platform::LockFile(store.Get(), platform::LockType::Exclusive, false)) return E_FAIL;
        platform::FileIdentity locked;
        platform::FileIdentity named;
        if (!platform::GetFileIdentity(store.Get(), &locked)) return E_FAIL;
        if (platform::GetPathIdentity(path.c_str(), &named) && locked.SameFileAs(named) && locked.linkCount > 0) {
            break;
        }
        if (attempt + 1 == kReopenAttempts) return E_FAIL;
    }

    // Refuse to replace what this key manager has not seen.
    const bool samePath = fingerprint.path == keyStorePath;
    std::uint32_t permissions = 0600;
    if (newStore) {
        if (samePath && fingerprint.state == StoreFingerprint::State::Present) return E_FAIL;
    } else {
        if (!samePath || fingerprint.state != StoreFingerprint::State::Present) return E_FAIL;
        std::vector<unsigned char> current;
        Sha256 currentDigest;
        if (!ReadWholeFile(store.Get(), current) || !Digest(current.data(), current.size(), currentDigest) ||
            CRYPTO_memcmp(currentDigest.data(), fingerprint.sha256.data(), currentDigest.size()) != 0) {
            return E_FAIL;
        }
        platform::PathAttributes attributes;
        if (platform::GetPathAttributes(path.c_str(), &attributes)) permissions = attributes.permissions & 0777;
        RemoveAbandonedTemporaries(directory, name);
    }

    // Write the new store beside the old one.
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return E_FAIL;
    std::string temporary = JoinPath(directory, TemporaryPrefix(name));
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char b : random) {
        temporary.push_back(kHex[b >> 4]);
        temporary.push_back(kHex[b & 15]);
    }
    Descriptor fresh(platform::CreateExclusive(temporary.c_str(), permissions));
    if (!fresh.Valid()) return E_FAIL;
    std::size_t written = 0;
    platform::FileIdentity freshIdentity;
    const bool ready = platform::LockFile(fresh.Get(), platform::LockType::Exclusive, false) &&
                       platform::WriteFully(fresh.Get(), bytes.data(), bytes.size(), &written) &&
                       written == bytes.size() && platform::SyncFile(fresh.Get()) &&
                       platform::GetFileIdentity(fresh.Get(), &freshIdentity);
    if (!ready) {
        platform::RemovePath(temporary.c_str());
        return E_FAIL;
    }

    // Publish. A new store only takes a path that is still free.
    const bool published = newStore ? platform::RenameNoReplace(temporary.c_str(), path.c_str()) &&
                                          platform::SyncParentDirectory(path.c_str())
                                    : platform::RenameReplace(temporary.c_str(), path.c_str());
    if (!published) {
        // The rename may have happened with only the directory sync failing:
        // then the path holds our bytes, and the fingerprint must say so, but
        // the save is not known to be durable and reports failure.
        platform::FileIdentity named;
        if (platform::GetPathIdentity(path.c_str(), &named) && named.SameFileAs(freshIdentity)) {
            fingerprint = {StoreFingerprint::State::Present, keyStorePath, digest};
        } else {
            platform::RemovePath(temporary.c_str());
        }
        return E_FAIL;
    }
    fingerprint = {StoreFingerprint::State::Present, keyStorePath, digest};
    // A save that died before the store existed left its file behind. The new
    // store's lock is held now (through `fresh`), so no saver of this store
    // can be writing one; a saver that raced for the free path and is still
    // writing loses its publish anyway.
    if (newStore) RemoveAbandonedTemporaries(directory, name);
    return S_OK;
}

}  // namespace KeyManager
