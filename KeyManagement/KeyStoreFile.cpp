// Loading and saving the key-store file.
//
// A save never rewrites the store in place. The tag and ciphertext go to a new
// file ".<store name>.tmp.<16 hex digits>" beside the store, which replaces it
// atomically and durably (platform/Replace.h) with the old store's owner,
// group and permission bits (0600 for a new store). A reader therefore always
// sees a complete old or a complete new store, and a crash at any point leaves
// one of the two.
//
// Locks keep the meaning callers see on the file the path names: a save takes
// the existing store's exclusive lock with one attempt (refused: E_FAIL), and
// holds it, with the new file's, until the directory is synced. A load takes
// the shared lock with one attempt and reads whether or not it got it.
//
// No lost updates: the key manager remembers the store as it last loaded it
// (its SHA-256) or saved it (the bytes written), or that there was none. Under
// the exclusive lock a save compares that with the file now at the path and
// refuses (E_FAIL) when another process saved, created or removed the store
// since.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "FileSystem/Internal.h"
#include "KeyManagement/KeyManagerImpl.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/Replace.h"
#include "services/HexDigits.h"
#include "services/SecretMemory.h"
#include "services/encryption/Primitives.h"

namespace KeyManager {
namespace {

using Cause = FailureInfo::Cause;

// "VLTN_KEY_STORE_VER_1.2" and its terminating zero byte.
constexpr char kTag[] = "VLTN_KEY_STORE_VER_1.2";
constexpr std::size_t kTagLength = sizeof kTag;
static_assert(kTagLength == 23);
// The older tags of the same family, which load and are upgraded.
constexpr char kOlderTags[][kTagLength] = {"VLTN_KEY_STORE_VER_1.0", "VLTN_KEY_STORE_VER_1.1"};

enum class TagKind { Current, Older, Unknown };

TagKind ClassifyTag(const unsigned char* bytes) {
    if (std::memcmp(bytes, kTag, kTagLength) == 0) return TagKind::Current;
    for (const char* older : kOlderTags) {
        if (std::memcmp(bytes, older, kTagLength) == 0) return TagKind::Older;
    }
    return TagKind::Unknown;
}

// How often a load or save reopens a store that another save replaced
// between the open and the lock.
constexpr int kReopenAttempts = 5;
// The random part of a temporary file's name: this many bytes, as lower-case hex.
constexpr std::size_t kTemporaryRandomBytes = 8;

using Sha256 = std::array<unsigned char, 32>;

bool Digest(const unsigned char* data, std::size_t size, Sha256& out) {
    using VEncryptor::detail::ByteView;
    const ByteView piece(data, size);
    static_assert(std::tuple_size_v<Sha256> == 32);
    return VEncryptor::detail::Crypto().Hash(VEncryptor::detail::Digest::kSha256, std::span(&piece, 1), out.data());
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

// A fresh temporary name for a save of the store `name` in `directory`.
bool NewTemporaryPath(const std::string& directory, const std::string& name, std::string& path) {
    unsigned char random[kTemporaryRandomBytes];
    if (!VEncryptor::detail::Crypto().Random(random, sizeof random)) return false;
    path = platform::JoinPath(directory, TemporaryPrefix(name));
    VBase::detail::AppendLowerHex(path, random, sizeof random);
    return true;
}

}  // namespace

// A file's bytes, in pages of their own: a large store is read into memory
// that is neither zeroed first nor faulted in page by page
// (platform::MapPages takes huge pages for it). Holds no secrets: what
// passes through it is the file, tag and ciphertext.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { platform::UnmapPages(pages_, mapped_); }

    // Room for `size` bytes, of which none is read yet: the pages held
    // already when they are enough (their bytes are then those of the last
    // use), else new ones. False, the last error set, when the system gives
    // no pages.
    bool Allocate(std::size_t size) {
        const std::size_t page = platform::PageSize();
        const std::size_t mapped = size == 0 ? 0 : (size + page - 1) / page * page;
        if (mapped <= mapped_) {
            size_ = size;
            return true;
        }
        void* pages = platform::MapPages(mapped);
        if (!pages) return false;
        platform::UnmapPages(pages_, mapped_);
        pages_ = pages;
        mapped_ = mapped;
        size_ = size;
        return true;
    }
    void SetSize(std::size_t size) noexcept { size_ = size; }
    unsigned char* data() noexcept { return static_cast<unsigned char*>(pages_); }
    const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(pages_); }
    std::size_t size() const noexcept { return size_; }

private:
    void* pages_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t size_ = 0;
};

namespace {

// Reads the whole open file from its start.
bool ReadWholeFile(platform::FileHandle fd, FileBytes& bytes) {
    std::int64_t size = 0;
    if (!platform::GetFileSize(fd, &size) || size < 0) return false;
    if (!platform::Seek(fd, 0, platform::SeekFrom::Begin, nullptr)) return false;
    if (!bytes.Allocate(static_cast<std::size_t>(size))) return false;
    std::size_t done = 0;
    if (!platform::ReadFully(fd, bytes.data(), bytes.size(), &done)) return false;
    bytes.SetSize(done);
    return true;
}

// Whether `entry` is `prefix` followed by exactly `hexDigits` lower-case hex
// digits.
bool IsOwnName(const std::string& entry, const std::string& prefix, std::size_t hexDigits) {
    if (entry.size() != prefix.size() + hexDigits || entry.compare(0, prefix.size(), prefix) != 0) return false;
    return entry.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// Removes files of earlier saves of the store `name` that died before they
// finished: their new files, and (`setAsideToo`) the old stores that a save
// killed after it had moved its new store in left set aside
// (platform/Replace.h). Only names this library makes, and only files whose
// lock no live saver holds. Set-aside stores only while the store is there
// and locked: then each of them is a store that the one at the path replaced.
void RemoveAbandonedFiles(const std::string& directory, const std::string& name, bool setAsideToo) {
    std::vector<std::string> names;
    if (!platform::ListDirectory(directory.c_str(), (EscapePattern("." + name + ".") + "*").c_str(), &names)) return;
    for (const std::string& entry : names) {
        if (!IsOwnName(entry, TemporaryPrefix(name), 2 * kTemporaryRandomBytes) &&
            !(setAsideToo && IsOwnName(entry, platform::SetAsidePrefix(name), platform::kSetAsideHexDigits))) {
            continue;
        }
        const std::string path = platform::JoinPath(directory, entry);
        platform::UniqueFile fd(platform::OpenRegularForUpdate(path.c_str()));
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

// Whether `bytes` are the store file that `fingerprint` (Present) remembers.
bool SameAsRemembered(const StoreFingerprint& fingerprint, const FileBytes& bytes) {
    if (fingerprint.written) {
        const FileBytes& written = *fingerprint.written;
        return bytes.size() == written.size() && std::memcmp(bytes.data(), written.data(), bytes.size()) == 0;
    }
    Sha256 digest;
    return Digest(bytes.data(), bytes.size(), digest) &&
           VSecret::Equal(digest.data(), fingerprint.sha256.data(), digest.size());
}

// Whether `file` is still the file that `path` names (not replaced by a save
// and not removed since it was opened).
bool StillNamed(platform::FileHandle file, const std::string& path, bool* same) {
    platform::FileIdentity opened;
    if (!platform::GetFileIdentity(file, &opened)) return false;
    platform::FileIdentity named;
    *same = platform::GetPathIdentity(path.c_str(), &named) && opened.SameFileAs(named) && opened.linkCount > 0;
    return true;
}

// Whether a failed open of the store path means that there is no store: nothing
// there, or a directory. An error of any other kind (no permission, I/O, not a
// regular file) leaves it unknown, and a store that cannot be reached is never
// taken for a missing one.
bool NoStoreThere(const std::string& path) {
    const std::uint32_t error = platform::GetLastError();
    if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) return true;
    platform::PathAttributes attributes;
    const bool directory = error == platform::kErrorAccessDenied &&
                           platform::GetPathAttributes(path.c_str(), &attributes) && attributes.directory;
    platform::SetLastError(error);
    return directory;
}

// The store file's bytes, read under its shared lock when that is free (one
// attempt), from the file the path names once locked. `absent` when there is
// no store. False, with the last error set, when it cannot be read.
bool ReadStoreFile(const std::string& path, FileBytes& contents, bool& absent) {
    absent = false;
    for (int attempt = 0;; ++attempt) {
        platform::UniqueFile file(platform::OpenRegularForReading(path.c_str()));
        if (!file.Valid()) {
            absent = NoStoreThere(path);
            return absent;
        }
        bool locked = platform::LockFile(file.Get(), platform::LockType::Shared, false);
        if (!locked && platform::GetLastError() != platform::kErrorLockViolation) return false;
        // A save replaces the store by renaming; the file we locked may
        // already be the previous one. Without the lock, reading the open
        // file still gives one complete store.
        bool same = true;
        if (locked && !StillNamed(file.Get(), path, &same)) return false;
        if (same || attempt + 1 == kReopenAttempts) return ReadWholeFile(file.Get(), contents);
    }
}

}  // namespace

// What a save reuses from one save to the next, so that saving a large store
// again maps and faults in no new pages.
struct KeyManagerImpl::SaveBuffers {
    // What the next save reads the store it replaces into and then lays the
    // new store out in; null until a save needs it. Once renamed into place,
    // those bytes become the fingerprint, and the bytes the fingerprint held
    // come back here when nothing else holds them.
    std::shared_ptr<FileBytes> spare;
};

void KeyManagerImpl::SaveBuffersDeleter::operator()(SaveBuffers* buffers) const noexcept { delete buffers; }

HRESULT KeyManagerImpl::LoadKeyStore() {
    // Until this load succeeds, the file at the path is not one this key
    // manager has read: a save must not replace it.
    fingerprint_ = {StoreFingerprint::State::Unknown, keyStorePath_, nullptr, {}};
    // A load brings another table, often of another size: the next save maps
    // pages to fit it, and a key manager that only loads keeps none.
    saveBuffers_.reset();
    std::string path;
    if (!VFileSystem::detail::ToNativePath(keyStorePath_.c_str(), &path)) {
        return Failure(E_FAIL, Cause::InvalidArgument, keyStorePath_);
    }
    FileBytes contents;
    bool absent = false;
    if (!ReadStoreFile(path, contents, absent)) return Failure(E_FAIL, Cause::KeyStoreRead, keyStorePath_);
    if (absent) {
        fingerprint_ = {StoreFingerprint::State::Absent, keyStorePath_, nullptr, {}};
        return S_OK;
    }
    // A tag of no known version is refused before anything is decrypted: a
    // newer store is not read (nor, later, replaced) by this version.
    if (contents.size() < kTagLength) return Failure(E_FAIL, Cause::KeyStoreFormat, keyStorePath_, 0);
    const TagKind tag = ClassifyTag(contents.data());
    if (tag == TagKind::Unknown) return Failure(E_FAIL, Cause::KeyStoreFormat, keyStorePath_, 0);

    Sha256 digest;
    if (!Digest(contents.data(), contents.size(), digest)) return E_FAIL;
    // A store as the writer lays it out loads without the block-stream
    // reader; any other goes through it, and loads or is refused as it says.
    HRESULT hr = OpenKeyStore(contents.data() + kTagLength, contents.size() - kTagLength);
    if (FAILED(hr)) return Failure(hr, Cause::KeyStoreDecrypt, keyStorePath_, 0);
    if (hr == S_OK) return LoadedStore(tag == TagKind::Current, digest);
    std::unique_ptr<VDataType::Binary> plaintext;
    hr = DecryptKeyStore(contents.data() + kTagLength, contents.size() - kTagLength, plaintext);
    if (FAILED(hr)) return Failure(hr, Cause::KeyStoreDecrypt, keyStorePath_, 0);
    VBase::StrongPtr<VSerialization::ReadBlockStream, VBase::ReleaseC<VSerialization::ReadBlockStream>> stream(
        VSerialization::ConvertBinary2ReadBlockStream(plaintext.release(), nullptr));
    if (!stream) return E_OUTOFMEMORY;
    try {
        hr = ReadKeyTable(stream.get());
    } catch (const VSerialization::ReadStreamException&) {
        Failure(E_FAIL, Cause::KeyStoreFormat, keyStorePath_, 0);
        throw;
    }
    if (FAILED(hr)) return Failure(hr, Cause::KeyStoreFormat, keyStorePath_, 0);
    return LoadedStore(tag == TagKind::Current, digest);
}

HRESULT KeyManagerImpl::LoadedStore(bool formatCurrent, const std::array<unsigned char, 32>& digest) {
    keyStoreFormatCurrent_ = formatCurrent;
    fingerprint_ = {StoreFingerprint::State::Present, keyStorePath_, nullptr, digest};
    return S_OK;
}

// ---------------------------------------------------------------------------
// Saving, in named steps.

HRESULT KeyManagerImpl::SerializeStore(const unsigned char** bytes, std::size_t* size) {
    const std::size_t records = CountRecords();
    std::size_t sealed = 0;
    if (!SealedKeyStoreSize(records, &sealed)) return E_FAIL;
    FileBytes& out = *saveBuffers_->spare;
    if (!out.Allocate(kTagLength + sealed)) return E_FAIL;
    std::memcpy(out.data(), kTag, kTagLength);
    const HRESULT hr = SealKeyStore(records, out.data() + kTagLength);
    if (FAILED(hr)) return hr;
    *bytes = out.data();
    *size = out.size();
    return S_OK;
}

namespace {

// The store a save replaces, locked exclusively, or the finding that there is
// none.
struct LockedStore {
    platform::UniqueFile file;
    bool absent = false;
};

// Opens the store the path names now and takes its exclusive lock (one
// attempt); reopens when another save replaced it between the open and the
// lock. The cause of a failure is Busy for a lock held elsewhere, Changed when
// the store kept being replaced, KeyStoreRead otherwise.
Cause LockStore(const std::string& path, LockedStore& store) {
    for (int attempt = 0;; ++attempt) {
        store.file.Reset(platform::OpenRegularForUpdate(path.c_str()));
        if (!store.file.Valid()) {
            if (platform::GetLastError() != platform::kErrorFileNotFound) return Cause::KeyStoreRead;
            store.absent = true;
            return Cause::None;
        }
        if (!platform::LockFile(store.file.Get(), platform::LockType::Exclusive, false)) {
            return platform::GetLastError() == platform::kErrorLockViolation ? Cause::Busy : Cause::KeyStoreRead;
        }
        bool same = false;
        if (!StillNamed(store.file.Get(), path, &same)) return Cause::KeyStoreRead;
        if (same) return Cause::None;
        if (attempt + 1 == kReopenAttempts) return Cause::Changed;
    }
}

}  // namespace

// Refuses to replace what this key manager has not seen: the locked `store`
// (kInvalidFile when there is none) must be the file it last loaded or saved,
// or no store where it saw none. `access` receives the store's owner, group
// and mode.
HRESULT KeyManagerImpl::CheckStoreUnchanged(platform::FileHandle store, platform::FileAccess& access) {
    const bool samePath = fingerprint_.path == keyStorePath_;
    if (store == platform::kInvalidFile) {
        if (samePath && fingerprint_.state == StoreFingerprint::State::Present) {
            return Failure(E_FAIL, Cause::Changed, keyStorePath_, platform::kErrorFileNotFound);
        }
        return S_OK;
    }
    if (!samePath || fingerprint_.state != StoreFingerprint::State::Present) {
        return Failure(E_FAIL, Cause::Changed, keyStorePath_, platform::kErrorFileExists);
    }
    FileBytes& current = *saveBuffers_->spare;
    if (!ReadWholeFile(store, current) || !platform::GetFileAccess(store, &access)) {
        return Failure(E_FAIL, Cause::KeyStoreRead, keyStorePath_);
    }
    if (!SameAsRemembered(fingerprint_, current)) return Failure(E_FAIL, Cause::Changed, keyStorePath_, 0);
    return S_OK;
}

// Makes the bytes just renamed into place the fingerprint, and takes back for
// the next save the bytes the fingerprint held, unless a copy of it (kept by
// an operation that may put it back) still holds them.
void KeyManagerImpl::RememberWritten() {
    std::shared_ptr<const FileBytes> previous = std::move(fingerprint_.written);
    fingerprint_ = {StoreFingerprint::State::Present, keyStorePath_, std::move(saveBuffers_->spare), {}};
    // Sole owner: nothing else can see the bytes that the next save overwrites.
    if (previous && previous.use_count() == 1) saveBuffers_->spare = std::const_pointer_cast<FileBytes>(previous);
}

HRESULT KeyManagerImpl::SaveKeyStore() {
    HRESULT hr = CheckMasterKeyOrigin();
    if (FAILED(hr)) return hr;
    if (!keyStoreTimestamp_ || keyStorePath_.empty()) return Failure(E_FAIL, Cause::Configuration, L"", 0);
    std::string path;
    if (!VFileSystem::detail::ToNativePath(keyStorePath_.c_str(), &path)) {
        return Failure(E_FAIL, Cause::InvalidArgument, keyStorePath_);  // a name the system cannot hold
    }
    std::string directory;
    std::string name;
    platform::SplitPath(path, directory, name);

    LockedStore store;
    const Cause locking = LockStore(path, store);
    if (locking != Cause::None) return Failure(E_FAIL, locking, keyStorePath_);
    try {
        if (!saveBuffers_) saveBuffers_.reset(new SaveBuffers());
        if (!saveBuffers_->spare) saveBuffers_->spare = std::make_shared<FileBytes>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    platform::FileAccess access;
    hr = CheckStoreUnchanged(store.absent ? platform::kInvalidFile : store.file.Get(), access);
    if (FAILED(hr)) return hr;
    if (!store.absent) RemoveAbandonedFiles(directory, name, true);
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    hr = SerializeStore(&bytes, &size);
    if (FAILED(hr)) return hr;

    std::string temporary;
    if (!NewTemporaryPath(directory, name, temporary)) return E_FAIL;
    platform::ReplaceResult result;
    // A new store only takes a path that is still free.
    const bool replaced = platform::ReplaceFileContents(path.c_str(), temporary.c_str(), bytes, size,
                                                        store.absent ? nullptr : &access, !store.absent, &result);
    // Once renamed, the path holds these bytes even when the save is not
    // known to be durable and reports failure; the fingerprint must say so.
    if (result.renamed) RememberWritten();
    if (!replaced) {
        const std::uint32_t error = platform::GetLastError();
        return Failure(E_FAIL, error == platform::kErrorFileExists && store.absent ? Cause::Changed : Cause::Write,
                       keyStorePath_, error);
    }
    // A save that died before the store existed left its file behind. The new
    // store exists now; a saver that raced for the free path and is still
    // writing loses its publish anyway, and a live one keeps its file locked.
    if (store.absent) RemoveAbandonedFiles(directory, name, false);
    return S_OK;
}

}  // namespace KeyManager
