// The C interface (vtkeymgmt.h) over the key manager and the encryptors.
//
// Every exported function runs its body through Guarded(), which turns the
// internal CFailure, the library's messages and any other exception into a
// result code and the thread's error text: nothing thrown crosses the C
// boundary. Arguments are checked before anything is touched.

#include "KeyManagement/vtkeymgmt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "FileSystem/File.h"
#include "FileSystem/FileSystemUtils.h"
#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagement/KeyManager.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "services/HexDigits.h"
#include "services/TextCodec.h"
#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/encryption/Primitives.h"

namespace {

// A failure detected here, with its class and a text for vtkm_last_error.
struct CFailure {
    vtkm_result code;
    std::string text;
};

[[noreturn]] void Fail(vtkm_result code, std::string text) { throw CFailure{code, std::move(text)}; }

thread_local char tlsLastError[1024];

void SetLastErrorText(const std::string& text) {
    std::size_t n = text.size() < sizeof tlsLastError - 1 ? text.size() : sizeof tlsLastError - 1;
    // Never cut a UTF-8 sequence in two.
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(tlsLastError, text.data(), n);
    tlsLastError[n] = '\0';
}

// The library's message chain on one line.
std::string OneLine(const VBase::Message& message) {
    std::string text = VBase::WideCharToUTF8(message.ToString().c_str()).str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
    return text;
}

template <class Body>
vtkm_result Guarded(Body body) noexcept {
    try {
        body();
        return VTKM_OK;
    } catch (const CFailure& failure) {
        SetLastErrorText(failure.text);
        return failure.code;
    } catch (const std::bad_alloc&) {
        SetLastErrorText("out of memory");
    } catch (const VBase::Message& message) {
        try {
            SetLastErrorText(OneLine(message));
        } catch (...) {
            SetLastErrorText("a library failure (its text could not be rendered)");
        }
    } catch (...) {
        SetLastErrorText("an unexpected internal failure");
    }
    return VTKM_OTHER;
}

// ---------------------------------------------------------------------------
// Arguments.

void RequireNotNull(const void* pointer, const char* what) {
    if (!pointer) Fail(VTKM_INVALID_ARGUMENT, std::string(what) + " is NULL");
}

// A text argument that is not a secret: its bytes may be named in errors.
// Only well-formed UTF-8 is taken: the library's own conversion replaces
// invalid sequences with U+FFFD, which would silently change a path or a
// plaintext.
std::string TextArgument(const char* text, const char* what) {
    RequireNotNull(text, what);
    if (!VText::IsValidUtf8(text)) Fail(VTKM_INVALID_ARGUMENT, std::string(what) + " is not valid UTF-8");
    return text;
}

std::wstring Wide(const std::string& utf8) { return VBase::UTF8ToWideChar(utf8.c_str()).str(); }
std::string Narrow(const std::wstring& wide) { return VBase::WideCharToUTF8(wide.c_str()).str(); }

struct PathArg {
    std::string utf8;
    std::wstring wide;
};

PathArg PathArgument(const char* path, const char* what) {
    PathArg arg{TextArgument(path, what), {}};
    if (arg.utf8.empty()) Fail(VTKM_INVALID_ARGUMENT, std::string(what) + " is an empty path");
    arg.wide = Wide(arg.utf8);
    return arg;
}

GUID IdArgument(const char* id) {
    const std::string text = TextArgument(id, "the key id");
    GUID guid{};
    if (!VBase::String2Guid(guid, Wide(text).c_str())) {
        Fail(VTKM_INVALID_ARGUMENT, "'" + text + "' is not a key id (expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
    }
    return guid;
}

std::string IdText(const GUID& id) { return Narrow(VBase::Guid2String(id).str()); }

std::string SystemText(std::uint32_t error) { return Narrow(VBase::GetSystemErrorDescription(error).str()); }

std::string ResultText(HRESULT hr) {
    char text[32];
    std::snprintf(text, sizeof text, "result 0x%08X", static_cast<unsigned>(hr));
    return text;
}

// ---------------------------------------------------------------------------
// Secrets and buffers.

void WipeWide(const std::wstring& text) {
    platform::Wipe(const_cast<wchar_t*>(text.data()), text.size() * sizeof(wchar_t));
}
void WipeNarrow(const std::string& text) { platform::Wipe(const_cast<char*>(text.data()), text.size()); }

// Buffers handed out carry their size in front, so that vtkm_free can wipe
// them whole.
struct alignas(16) BufferHeader {
    std::size_t size;
};

char* NewBuffer(std::size_t size) {
    void* block = std::malloc(sizeof(BufferHeader) + size);
    if (!block) throw std::bad_alloc();
    static_cast<BufferHeader*>(block)->size = size;
    return static_cast<char*>(block) + sizeof(BufferHeader);
}

char* NewText(const std::string& text) {
    char* buffer = NewBuffer(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

// ---------------------------------------------------------------------------
// Files.

class Descriptor {
public:
    explicit Descriptor(platform::FileHandle fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ != platform::kInvalidFile) platform::CloseFile(fd_);
    }
    platform::FileHandle Get() const { return fd_; }

private:
    platform::FileHandle fd_;
};

bool Identity(const std::string& path, platform::FileIdentity* identity) {
    return platform::GetPathIdentity(path.c_str(), identity);
}

bool SameFile(const std::string& a, const std::string& b) {
    platform::FileIdentity first;
    platform::FileIdentity second;
    return Identity(a, &first) && Identity(b, &second) && first.SameFileAs(second);
}

// Checks that `path` names a regular file, without opening it: a missing
// one is VTKM_NOT_FOUND (with the text `missing`); a directory, FIFO, socket
// or device is refused, since opening a FIFO would block the caller.
void RequireRegularFile(const PathArg& path, const std::string& what, const std::string& missing) {
    platform::PathAttributes attributes;
    if (!platform::GetPathAttributes(path.utf8.c_str(), &attributes)) {
        const std::uint32_t error = platform::GetLastError();
        if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
            Fail(VTKM_NOT_FOUND, missing);
        }
        Fail(VTKM_OTHER, "cannot look at " + what + " '" + path.utf8 + "': " + SystemText(error));
    }
    if (attributes.directory) Fail(VTKM_INVALID_ARGUMENT, what + " '" + path.utf8 + "' is a directory");
    if (!attributes.regular) Fail(VTKM_INVALID_ARGUMENT, what + " '" + path.utf8 + "' is not a regular file");
}

constexpr std::size_t kTagSize = 23;

// The header tag of the file at `path`, as vtkm_info shows it; "" when the
// file is shorter than a tag or cannot be read.
std::string ReadTag(const std::string& path) {
    const Descriptor fd(platform::OpenForReading(path.c_str()));
    unsigned char bytes[kTagSize];
    std::size_t done = 0;
    if (fd.Get() == platform::kInvalidFile || !platform::ReadFully(fd.Get(), bytes, sizeof bytes, &done) ||
        done != sizeof bytes) {
        return "";
    }
    std::string tag;
    for (unsigned char c : bytes) {
        if (c == 0) break;
        if (c >= 0x20 && c < 0x7F) {
            tag.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            tag += escaped;
        }
    }
    return tag;
}

}  // namespace

// ---------------------------------------------------------------------------
// The store object.

// What tells one version of the store file from another: a save replaces
// the file (a new inode, though a freed inode number may come back) and
// writes it anew (a new modification time).
struct StoreStamp {
    bool valid = false;
    platform::FileIdentity identity;
    platform::PathAttributes attributes;

    bool Same(const StoreStamp& other) const {
        return valid && other.valid && identity.SameFileAs(other.identity) &&
               attributes.size == other.attributes.size &&
               attributes.lastWriteSeconds == other.attributes.lastWriteSeconds &&
               attributes.lastWriteNanoseconds == other.attributes.lastWriteNanoseconds;
    }
};

StoreStamp Stamp(const std::string& path) {
    StoreStamp stamp;
    stamp.valid = platform::GetPathIdentity(path.c_str(), &stamp.identity) &&
                  platform::GetPathAttributes(path.c_str(), &stamp.attributes);
    return stamp;
}

using KeyManagerPtr = std::unique_ptr<KeyManager::KeyManager, VBase::ReleaseC<KeyManager::KeyManager>>;

struct vtkm_store {
    std::mutex mutex;
    PathArg store;
    PathArg keyFile;
    KeyManagerPtr km;
    // The store file as this object last read or wrote it.
    StoreStamp seen;
};

namespace {

void RememberStoreFile(vtkm_store& s) { s.seen = Stamp(s.store.utf8); }

void RequireKeyFile(const vtkm_store& s) {
    RequireRegularFile(s.keyFile, "the key file", "key file '" + s.keyFile.utf8 + "' not found");
}

void RequireFiles(const vtkm_store& s) {
    RequireRegularFile(s.store, "the key store", "no key store at '" + s.store.utf8 + "'");
    RequireKeyFile(s);
}

// Initialize reports most failures as E_FAIL; the files tell them apart.
[[noreturn]] void LoadFailed(const vtkm_store& s, HRESULT hr, const std::string& tag) {
    const bool looksLikeStore = tag.rfind("VLTN_KEY_STORE_VER_", 0) == 0;
    if (hr == E_KEYSTORE_DECRYPT) {
        if (!looksLikeStore) Fail(VTKM_CORRUPT, "'" + s.store.utf8 + "' is not a key store");
        Fail(VTKM_WRONG_KEY_FILE, "the key file '" + s.keyFile.utf8 + "' does not open the key store '" +
                                      s.store.utf8 + "' (another key file, or a damaged store)");
    }
    if (VFileSystem::GetSizeOfFile64(s.keyFile.wide.c_str()) == 0) {
        Fail(VTKM_WRONG_KEY_FILE, "the key file '" + s.keyFile.utf8 + "' is empty");
    }
    if (VFileSystem::GetSizeOfFile64(s.store.wide.c_str()) < kTagSize || !looksLikeStore) {
        Fail(VTKM_CORRUPT, "'" + s.store.utf8 + "' is not a key store");
    }
    Fail(VTKM_OTHER, "cannot load the key store '" + s.store.utf8 + "' (" + ResultText(hr) + ")");
}

KeyManagerPtr NewKeyManager(const vtkm_store& s) {
    KeyManager::KeyManager* raw = nullptr;
    if (FAILED(KeyManager::CreateKeyManager(&raw, s.store.wide.c_str(), s.keyFile.wide.c_str()))) {
        Fail(VTKM_OTHER, "cannot create a key manager");
    }
    return KeyManagerPtr(raw);
}

// Loads the existing store into a new key manager and installs it.
void Load(vtkm_store& s) {
    RequireFiles(s);
    // Taken before the read: a file replaced meanwhile is read again at the
    // next call.
    const StoreStamp before = Stamp(s.store.utf8);
    const std::string tag = ReadTag(s.store.utf8);
    KeyManagerPtr km = NewKeyManager(s);
    HRESULT hr;
    try {
        hr = km->Initialize(true);
    } catch (const VBase::Message& e) {
        Fail(VTKM_CORRUPT, "the key store '" + s.store.utf8 + "' is damaged: " + OneLine(e));
    }
    if (FAILED(hr)) LoadFailed(s, hr, tag);
    s.km = std::move(km);
    s.seen = before;
}

// Writes a new empty store at the store path, published only while the path
// is still free.
void CreateStore(vtkm_store& s) {
    RequireKeyFile(s);
    if (VFileSystem::GetSizeOfFile64(s.keyFile.wide.c_str()) == 0) {
        Fail(VTKM_WRONG_KEY_FILE, "the key file '" + s.keyFile.utf8 + "' is empty");
    }
    KeyManagerPtr km = NewKeyManager(s);
    HRESULT hr = km->Initialize(false);
    if (VFileSystem::Exists(s.store.wide.c_str())) {
        Fail(VTKM_BUSY, "a key store appeared at '" + s.store.utf8 + "' meanwhile; it was left as it was");
    }
    if (FAILED(hr)) Fail(VTKM_OTHER, "cannot read the key file '" + s.keyFile.utf8 + "'");
    // The key manager writes a store only when its table or master key
    // changes: re-keying to the same key file writes the empty table.
    hr = km->SetKeyStoreTimestamp(VDataType::DateTime::NowUtc());
    if (SUCCEEDED(hr)) hr = km->ChangeMasterKey(s.keyFile.wide.c_str(), nullptr);
    if (FAILED(hr)) {
        if (VFileSystem::Exists(s.store.wide.c_str())) {
            Fail(VTKM_BUSY, "a key store appeared at '" + s.store.utf8 + "' meanwhile; it was left as it was");
        }
        Fail(VTKM_OTHER, "cannot write the key store '" + s.store.utf8 + "'");
    }
}

// True when another open file holds an exclusive lock on the file at `path`:
// a shared lock, as a load takes, cannot be had.
bool LockedExclusively(const std::string& path) {
    const Descriptor fd(platform::OpenForReading(path.c_str()));
    if (fd.Get() == platform::kInvalidFile) return false;
    if (platform::LockFile(fd.Get(), platform::LockType::Shared, false)) return false;
    return platform::GetLastError() == platform::kErrorLockViolation;
}

// Reloads the store when another process replaced the file since this object
// last read or wrote it.
void Refresh(vtkm_store& s) {
    const StoreStamp now = Stamp(s.store.utf8);
    if (!now.valid || now.Same(s.seen)) return;
    Load(s);
}

// A save of CreateKey or DeleteKey failed with `hr`; memory and disk are as
// they were.
[[noreturn]] void SaveFailed(vtkm_store& s, HRESULT hr) {
    // Whatever the key manager kept in memory, the next call reloads what is
    // on disk.
    const StoreStamp loaded = s.seen;
    s.seen.valid = false;
    if (VBase::GetLastError() == platform::kErrorLockViolation || LockedExclusively(s.store.utf8)) {
        Fail(VTKM_BUSY, "the key store '" + s.store.utf8 + "' is locked by another process; it was left as it was");
    }
    if (!Stamp(s.store.utf8).Same(loaded)) {
        Fail(VTKM_BUSY, "the key store '" + s.store.utf8 +
                            "' was changed by another process meanwhile; it was left as it was, try again");
    }
    Fail(VTKM_OTHER, "cannot save the key store '" + s.store.utf8 + "' (" + ResultText(hr) + "); it was left as it was");
}

// Runs `body` on a checked store, holding its lock, after a refresh.
template <class Body>
vtkm_result OnStore(vtkm_store* store, Body body) noexcept {
    if (!store) {
        SetLastErrorText("the store is NULL");
        return VTKM_INVALID_ARGUMENT;
    }
    return Guarded([&] {
        const std::lock_guard<std::mutex> hold(store->mutex);
        Refresh(*store);
        body(*store);
    });
}

bool Has(vtkm_store& s, const GUID& id) {
    bool exists = false;
    if (FAILED(s.km->HasKey(id, &exists))) Fail(VTKM_OTHER, "cannot look the key up");
    return exists;
}

void RequireKey(vtkm_store& s, const GUID& id) {
    if (!Has(s, id)) Fail(VTKM_NOT_FOUND, "no key " + IdText(id) + " in the key store '" + s.store.utf8 + "'");
}

std::vector<GUID> Keys(vtkm_store& s) {
    std::vector<GUID> ids;
    for (;;) {
        std::uint64_t count = 0;
        if (FAILED(s.km->ListKeys(ids.data(), ids.size(), &count))) Fail(VTKM_OTHER, "cannot list the keys");
        if (count <= ids.size()) {
            ids.resize(count);
            return ids;
        }
        ids.resize(count);
    }
}

// The key type of CreateKey: AES-256, the only one the key manager makes.
constexpr std::int32_t kKeyTypeAes256 = 2;

void CreateKey(vtkm_store& s, const GUID& id) {
    const KeyManager::KeyIdentifier identifier{VBase::Guid2String(id).str(), 1};
    std::uint32_t status = 0;
    std::wstring echoed;
    VBase::SetLastError(0);
    const HRESULT hr = s.km->CreateKey(kKeyTypeAes256, &identifier, &status, &echoed);
    if (FAILED(hr)) SaveFailed(s, hr);
    RememberStoreFile(s);
}

using EncryptorPtr = std::unique_ptr<KeyManager::EncryptorWrapper>;

EncryptorPtr Encryptor(vtkm_store& s, const GUID& id) {
    RequireKey(s, id);
    EncryptorPtr encryptor(KeyManager::CreateEncryptorDecryptorW(id, s.km.get(), nullptr));
    if (!encryptor) Fail(VTKM_OTHER, "cannot make an encryptor for key " + IdText(id));
    return encryptor;
}

// The keys to try for a decryption: the one named, or every key.
std::vector<GUID> Candidates(vtkm_store& s, const char* id) {
    if (id) {
        const GUID guid = IdArgument(id);
        RequireKey(s, guid);
        return {guid};
    }
    std::vector<GUID> keys = Keys(s);
    if (keys.empty()) Fail(VTKM_NOT_FOUND, "the key store '" + s.store.utf8 + "' holds no keys");
    return keys;
}

[[noreturn]] void NoKeyDecrypts(std::size_t tried, const std::string& what, const std::string& cause) {
    if (tried > 1) {
        Fail(VTKM_CORRUPT, "none of the " + std::to_string(tried) + " keys decrypts " + what + ": " + cause);
    }
    Fail(VTKM_CORRUPT, "cannot decrypt " + what + ": " + cause);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported: store and keys.

extern "C" {

vtkm_result vtkm_store_open(const char* store_path, const char* key_file_path, unsigned flags, vtkm_store** store) {
    if (store) *store = nullptr;
    return Guarded([&] {
        RequireNotNull(store, "the store output");
        if (flags & ~VTKM_CREATE) Fail(VTKM_INVALID_ARGUMENT, "unknown flags");
        auto s = std::make_unique<vtkm_store>();
        s->store = PathArgument(store_path, "the key-store path");
        s->keyFile = PathArgument(key_file_path, "the key-file path");
        if (s->store.utf8 == s->keyFile.utf8 || SameFile(s->store.utf8, s->keyFile.utf8)) {
            Fail(VTKM_INVALID_ARGUMENT, "the key store and the key file must be two files");
        }
        if ((flags & VTKM_CREATE) && !VFileSystem::Exists(s->store.wide.c_str())) CreateStore(*s);
        Load(*s);
        *store = s.release();
    });
}

void vtkm_store_close(vtkm_store* store) { delete store; }

vtkm_result vtkm_create_key(vtkm_store* store, char out_id[VTKM_ID_SIZE]) {
    return OnStore(store, [&](vtkm_store& s) {
        RequireNotNull(out_id, "the id output");
        GUID id{};
        VBase::CreateGUID(id);
        CreateKey(s, id);
        const std::string text = IdText(id);
        std::memcpy(out_id, text.c_str(), VTKM_ID_SIZE);
    });
}

vtkm_result vtkm_create_key_with_id(vtkm_store* store, const char* id) {
    return OnStore(store, [&](vtkm_store& s) {
        const GUID guid = IdArgument(id);
        if (Has(s, guid)) Fail(VTKM_KEY_EXISTS, "key " + IdText(guid) + " already exists");
        CreateKey(s, guid);
    });
}

vtkm_result vtkm_delete_key(vtkm_store* store, const char* id) {
    return OnStore(store, [&](vtkm_store& s) {
        const GUID guid = IdArgument(id);
        const std::wstring text = VBase::Guid2String(guid).str();
        std::wstring echoed;
        VBase::SetLastError(0);
        const HRESULT hr = s.km->DeleteKey(&text, &echoed);
        if (hr == S_FALSE) Fail(VTKM_NOT_FOUND, "no key " + IdText(guid) + " in the key store '" + s.store.utf8 + "'");
        if (FAILED(hr)) SaveFailed(s, hr);
        RememberStoreFile(s);
    });
}

vtkm_result vtkm_has_key(vtkm_store* store, const char* id, int* answer) {
    if (answer) *answer = 0;
    return OnStore(store, [&](vtkm_store& s) {
        const GUID guid = IdArgument(id);
        RequireNotNull(answer, "the answer output");
        *answer = Has(s, guid) ? 1 : 0;
    });
}

vtkm_result vtkm_list_keys(vtkm_store* store, char** ids, size_t* count) {
    if (ids) *ids = nullptr;
    if (count) *count = 0;
    return OnStore(store, [&](vtkm_store& s) {
        RequireNotNull(ids, "the ids output");
        RequireNotNull(count, "the count output");
        const std::vector<GUID> keys = Keys(s);
        if (keys.empty()) return;
        char* buffer = NewBuffer(keys.size() * VTKM_ID_SIZE);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::memcpy(buffer + i * VTKM_ID_SIZE, IdText(keys[i]).c_str(), VTKM_ID_SIZE);
        }
        *ids = buffer;
        *count = keys.size();
    });
}

}  // extern "C"

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void FillTimestamp(KeyManager::KeyManager& km, vtkm_info& info) {
    VDataType::DateTime time;
    if (FAILED(km.GetKeyStoreTimestamp(&time))) return;
    info.has_timestamp = 1;
    info.timestamp_seconds = DaysFromCivil(time.GetYear(), time.GetMonth(), time.GetDay()) * 86400 +
                             time.GetHour() * 3600 + time.GetMinute() * 60 + time.GetSecond();
    // The fields are in range, so the text has 24 characters; the compiler
    // cannot know that of the ints.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", time.GetYear(), time.GetMonth(),
                  time.GetDay(), time.GetHour(), time.GetMinute(), time.GetSecond(), time.GetMillisecond());
    std::snprintf(info.timestamp, sizeof info.timestamp, "%.*s", static_cast<int>(sizeof info.timestamp - 1), text);
}

}  // namespace

extern "C" vtkm_result vtkm_store_info(vtkm_store* store, vtkm_info* info) {
    return OnStore(store, [&](vtkm_store& s) {
        RequireNotNull(info, "the info output");
        KeyManager::KeyStoreInfo details{};
        if (FAILED(s.km->GetKeyStoreInfo(&details))) Fail(VTKM_OTHER, "cannot read the key store's information");
        vtkm_info out{};
        out.key_count = details.keyCount;
        FillTimestamp(*s.km, out);
        const std::string tag = ReadTag(s.store.utf8);
        std::snprintf(out.tag, sizeof out.tag, "%s", tag.c_str());
        *info = out;
    });
}

// ---------------------------------------------------------------------------
// Exported: strings.

extern "C" vtkm_result vtkm_encrypt_string(vtkm_store* store, const char* id, const char* plaintext, char** out) {
    if (out) *out = nullptr;
    return OnStore(store, [&](vtkm_store& s) {
        const GUID guid = IdArgument(id);
        RequireNotNull(plaintext, "the plaintext");
        RequireNotNull(out, "the text output");
        if (!VText::IsValidUtf8(plaintext)) Fail(VTKM_INVALID_ARGUMENT, "the plaintext is not valid UTF-8");
        const EncryptorPtr encryptor = Encryptor(s, guid);
        // Held in the returned object itself: a copy would leave the
        // plaintext in released memory.
        const VBase::ReturnWString wide = VBase::UTF8ToWideChar(plaintext);
        struct WipeOnExit {
            const std::wstring& text;
            ~WipeOnExit() { WipeWide(text); }
        } wipe{wide.str()};
        VBase::ReturnWString text;
        try {
            text = encryptor->EncryptString(wide.c_str(), 0);
        } catch (const VBase::Message& e) {
            Fail(VTKM_OTHER, "cannot encrypt the text: " + OneLine(e));
        }
        *out = NewText(Narrow(text.str()));
    });
}

namespace {

// The plaintext of `text` under the first candidate key that opens it,
// handed out as a vtkm buffer; every intermediate copy is wiped.
char* DecryptText(vtkm_store& s, const std::vector<GUID>& candidates, const std::string& text) {
    const std::wstring wide = Wide(text);
    std::string cause;
    for (const GUID& candidate : candidates) {
        const EncryptorPtr encryptor = Encryptor(s, candidate);
        VBase::ReturnWString plain;
        try {
            plain = encryptor->DecryptString(wide.c_str());
        } catch (const VBase::Message& e) {
            cause = OneLine(e);
            continue;
        }
        const VBase::ReturnString narrow = VBase::WideCharToUTF8(plain.c_str());
        WipeWide(plain.str());
        char* buffer = nullptr;
        try {
            buffer = NewText(narrow.str());
        } catch (...) {
            WipeNarrow(narrow.str());
            throw;
        }
        WipeNarrow(narrow.str());
        return buffer;
    }
    NoKeyDecrypts(candidates.size(), "the text", cause);
}

}  // namespace

extern "C" vtkm_result vtkm_decrypt_string(vtkm_store* store, const char* id, const char* text, char** out) {
    if (out) *out = nullptr;
    return OnStore(store, [&](vtkm_store& s) {
        if (id) IdArgument(id);
        const std::string encrypted = TextArgument(text, "the encrypted text");
        RequireNotNull(out, "the plaintext output");
        *out = DecryptText(s, Candidates(s, id), encrypted);
    });
}

// ---------------------------------------------------------------------------
// Exported: files.

namespace {

// A new private file beside the output, renamed over it by Publish and
// removed otherwise.
class OutputFile {
public:
    explicit OutputFile(const PathArg& out) : out_(out) {
        std::string dir;
        std::string name;
        platform::SplitPath(out.utf8, dir, name);
        for (int attempt = 0; attempt < 8; ++attempt) {
            unsigned char random[8];
            if (!VEncryptor::detail::Crypto().Random(random, sizeof random)) Fail(VTKM_OTHER, "no random bytes for a temporary name");
            std::string temp = platform::JoinPath(dir, "." + name + ".vtkm-");
            VBase::detail::AppendLowerHex(temp, random, sizeof random);
            const Descriptor fd(platform::CreateExclusive(temp.c_str(), 0600));
            if (fd.Get() != platform::kInvalidFile) {
                temp_ = Wide(temp);
                return;
            }
            if (platform::GetLastError() != platform::kErrorFileExists) break;
        }
        const std::uint32_t error = platform::GetLastError();
        Fail(error == platform::kErrorPathNotFound || error == platform::kErrorFileNotFound ? VTKM_NOT_FOUND
                                                                                            : VTKM_OTHER,
             "cannot create a file beside the output '" + out.utf8 + "': " +
                 SystemText(error));
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() {
        if (!published_) VFileSystem::RemoveFile(temp_.c_str(), nullptr);
    }
    const wchar_t* Temp() const { return temp_.c_str(); }
    void Publish() {
        VFileSystem::MoveFileTo(temp_.c_str(), out_.wide.c_str());
        published_ = true;
    }

private:
    const PathArg& out_;
    std::wstring temp_;
    bool published_ = false;
};

struct FileArgs {
    PathArg src;
    PathArg dst;
};

FileArgs CheckFileArguments(const vtkm_store& s, const char* src, const char* dst) {
    FileArgs args{PathArgument(src, "the input path"), PathArgument(dst, "the output path")};
    RequireRegularFile(args.src, "the input", "input file '" + args.src.utf8 + "' not found");
    // Only a regular file is replaced; a missing one is created.
    platform::PathAttributes existing;
    if (platform::GetPathAttributes(args.dst.utf8.c_str(), &existing) && !existing.regular) {
        Fail(VTKM_INVALID_ARGUMENT, "the output '" + args.dst.utf8 + "' is not a regular file");
    }
    if (SameFile(args.src.utf8, args.dst.utf8)) {
        Fail(VTKM_INVALID_ARGUMENT, "the output '" + args.dst.utf8 + "' is the input file itself");
    }
    // Replacing either would lose every key.
    if (SameFile(s.store.utf8, args.dst.utf8) || SameFile(s.keyFile.utf8, args.dst.utf8)) {
        Fail(VTKM_INVALID_ARGUMENT, "the output '" + args.dst.utf8 + "' is the key store or its key file");
    }
    return args;
}

// What a failed EncryptFile / DecryptFile result means; the cause of a
// decryption that may still succeed with another key is returned.
std::string FileFailed(HRESULT hr, const FileArgs& args, bool decrypting) {
    if (hr == E_INVALIDARG) Fail(VTKM_INVALID_ARGUMENT, "invalid input or output file '" + args.dst.utf8 + "'");
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (VBase::GetLastError() == platform::kErrorLockViolation) {
        Fail(VTKM_BUSY, "the input '" + args.src.utf8 + "' is locked by another process");
    }
    if (!decrypting) Fail(VTKM_OTHER, "cannot encrypt '" + args.src.utf8 + "'");
    return "'" + args.src.utf8 + "' is not a valid encrypted file";
}

bool IsEncryptedFile(const std::wstring& path) {
    VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile(path.c_str());
    return KeyManager::IsAESEncrypted(file.get());
}

}  // namespace

extern "C" vtkm_result vtkm_encrypt_file(vtkm_store* store, const char* id, const char* src, const char* dst) {
    return OnStore(store, [&](vtkm_store& s) {
        const GUID guid = IdArgument(id);
        const FileArgs args = CheckFileArguments(s, src, dst);
        const EncryptorPtr encryptor = Encryptor(s, guid);
        OutputFile output(args.dst);
        VBase::SetLastError(0);
        const HRESULT hr = encryptor->EncryptFile(args.src.wide.c_str(), output.Temp());
        if (hr != S_OK) FileFailed(hr, args, false);
        output.Publish();
    });
}

extern "C" vtkm_result vtkm_decrypt_file(vtkm_store* store, const char* id, const char* src, const char* dst) {
    return OnStore(store, [&](vtkm_store& s) {
        if (id) IdArgument(id);
        const FileArgs args = CheckFileArguments(s, src, dst);
        if (!IsEncryptedFile(args.src.wide)) Fail(VTKM_CORRUPT, "'" + args.src.utf8 + "' is not an encrypted file");
        const std::vector<GUID> candidates = Candidates(s, id);
        OutputFile output(args.dst);
        std::string cause;
        for (const GUID& candidate : candidates) {
            const EncryptorPtr encryptor = Encryptor(s, candidate);
            VBase::SetLastError(0);
            HRESULT hr;
            try {
                hr = encryptor->DecryptFile(args.src.wide.c_str(), output.Temp(), nullptr);
            } catch (const VBase::Message& e) {
                cause = OneLine(e);
                continue;
            }
            if (hr == S_OK) {
                output.Publish();
                return;
            }
            cause = FileFailed(hr, args, true);
        }
        NoKeyDecrypts(candidates.size(), "'" + args.src.utf8 + "'", cause);
    });
}

extern "C" vtkm_result vtkm_is_encrypted(const char* path, int* answer) {
    if (answer) *answer = 0;
    return Guarded([&] {
        const PathArg file = PathArgument(path, "the path");
        RequireNotNull(answer, "the answer output");
        RequireRegularFile(file, "the file", "file '" + file.utf8 + "' not found");
        *answer = IsEncryptedFile(file.wide) ? 1 : 0;
    });
}

// ---------------------------------------------------------------------------
// Exported: buffers and errors.

extern "C" void vtkm_free(void* buffer) {
    if (!buffer) return;
    auto* header = reinterpret_cast<BufferHeader*>(static_cast<char*>(buffer) - sizeof(BufferHeader));
    platform::Wipe(header, sizeof(BufferHeader) + header->size);
    std::free(header);
}

extern "C" const char* vtkm_last_error(void) { return tlsLastError; }

extern "C" const char* vtkm_result_name(vtkm_result code) {
    switch (code) {
        case VTKM_OK: return "VTKM_OK";
        case VTKM_INVALID_ARGUMENT: return "VTKM_INVALID_ARGUMENT";
        case VTKM_NOT_FOUND: return "VTKM_NOT_FOUND";
        case VTKM_WRONG_KEY_FILE: return "VTKM_WRONG_KEY_FILE";
        case VTKM_BUSY: return "VTKM_BUSY";
        case VTKM_CORRUPT: return "VTKM_CORRUPT";
        case VTKM_OTHER: return "VTKM_OTHER";
        case VTKM_KEY_EXISTS: return "VTKM_KEY_EXISTS";
        default: return "unknown";
    }
}
