#pragma once

// Helpers for the end-to-end tests of the key manager: key managers on real
// files, stores crafted byte for byte, the registry hive, and child processes.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include "FileSystem/FileSystemTestSupport.h"
#endif
#include "ChildProcess.h"
#include "FileSystem/File.h"
#include "KeyManagement/KeyManager.h"
#include "KeyManagement/KeyManagerImpl.h"
#include "TestSupport.h"
#include "platform/Memory.h"
#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VEncryptor.h"
#include "services/VRegistry.h"
#include "services/VSerialization.h"

namespace km_test {

using KeyManager::FailureInfo;
using vtkm_test::ChildProcess;
using vtkm_test::PipeEnd;
using vtkm_test::ReadAll;
using vtkm_test::WriteAll;
using KeyManager::KeyManagerImpl;
using Bytes = std::vector<unsigned char>;
using Key32 = std::array<unsigned char, 32>;

// The key file used by most tests and the master key it yields (a known
// answer computed independently of the library).
inline constexpr std::string_view kPassword = "password";
inline constexpr std::string_view kPasswordMasterKeyHex =
    "085585f31240889ec9ccef074fc9f3499e8c7eb549bb8288e0d82e3b5b5621b5";

inline Key32 ToKey32(const Bytes& bytes) {
    Key32 key{};
    if (bytes.size() != key.size()) throw std::invalid_argument("not 32 bytes");
    std::memcpy(key.data(), bytes.data(), key.size());
    return key;
}

inline Key32 PasswordMasterKey() { return ToKey32(vtkm_test::FromHex(kPasswordMasterKeyHex)); }

inline std::string Hex(const Key32& key) { return vtkm_test::ToHex(key.data(), key.size()); }

// The current store tag: 22 characters and a zero byte.
inline std::string CurrentTag() { return std::string("VLTN_KEY_STORE_VER_1.2", 23); }

// ---------------------------------------------------------------------------
// Key managers.

struct Releaser {
    void operator()(KeyManager::KeyManager* km) const noexcept { km->Release(); }
};
using KmPtr = std::unique_ptr<KeyManager::KeyManager, Releaser>;

// A key manager made by the exported factory (null paths stay null).
inline KmPtr MakeKm(const wchar_t* store, const wchar_t* key) {
    KeyManager::KeyManager* km = nullptr;
    if (KeyManager::CreateKeyManager(&km, store, key) != S_OK || !km) throw std::runtime_error("CreateKeyManager");
    return KmPtr(km);
}
inline KmPtr MakeKm(const std::filesystem::path& store, const std::filesystem::path& key) {
    return MakeKm(store.wstring().c_str(), key.wstring().c_str());
}
inline KeyManagerImpl* Impl(const KmPtr& km) { return static_cast<KeyManagerImpl*>(km.get()); }

inline GUID Guid(const std::wstring& text) {
    GUID g{};
    if (!VBase::String2Guid(g, text.c_str())) throw std::invalid_argument("not a GUID");
    return g;
}
inline std::wstring Text(const GUID& g) { return VBase::Guid2String(g).str(); }
inline std::wstring NewId() {
    GUID g{};
    VBase::CreateGUID(g);
    return Text(g);
}

inline HRESULT Create(KeyManager::KeyManager* km, const std::wstring& id) {
    const KeyManager::KeyIdentifier identifier{id, 1};
    std::uint32_t status = 0;
    std::wstring echoed;
    return km->CreateKey(2, &identifier, &status, &echoed);
}

// The key's 32 bytes, or nothing when GetKey does not succeed.
inline std::optional<Key32> Get(KeyManager::KeyManager* km, const std::wstring& id) {
    std::uint32_t status = 0;
    std::wstring echoed;
    KeyManager::KeyMaterial material{};
    if (km->GetKey(&id, &status, &echoed, &material) != S_OK) return std::nullopt;
    Key32 key{};
    std::memcpy(key.data(), material.keyBytes, key.size());
    platform::Wipe(material.keyBytes, material.keyLength + 1);
    std::free(material.keyBytes);
    return key;
}

inline bool Has(KeyManager::KeyManager* km, const std::wstring& id) {
    bool exists = false;
    return km->HasKey(&id, &exists) == S_OK && exists;
}

// Every key with bytes, by id text.
inline std::map<std::wstring, Key32> AllKeys(KeyManager::KeyManager* km) {
    std::uint64_t count = 0;
    km->ListKeys(nullptr, 0, &count);
    std::vector<GUID> ids(count);
    if (count != 0 && km->ListKeys(ids.data(), count, &count) != S_OK) throw std::runtime_error("ListKeys");
    std::map<std::wstring, Key32> keys;
    for (const GUID& id : ids) {
        auto key = Get(km, Text(id));
        if (!key) throw std::runtime_error("a listed key has no bytes");
        keys[Text(id)] = *key;
    }
    return keys;
}

inline VDataType::DateTime Stamp(int year, int month, int day, int hour, int minute, int second, int ms) {
    return VDataType::DateTime(year, month, day, hour, minute, second, ms, 0, 0);
}

inline std::optional<VDataType::DateTime> Timestamp(KeyManager::KeyManager* km) {
    VDataType::DateTime out;
    if (km->GetKeyStoreTimestamp(&out) != S_OK) return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------
// Savers killed while they save, and readers meanwhile.

// A key as a saver process reports it through a pipe.
struct KeyReport {
    GUID id;
    Key32 key;
};

// What a process that loads the store again and again saw.
struct ReaderStats {
    std::uint64_t loads = 0;
    std::uint64_t failures = 0;     // a load that did not return S_OK, or threw
    std::uint64_t regressions = 0;  // a load that held fewer keys than the one before
    std::uint64_t maxKeys = 0;
};

// Loads the store into `km` (initialised) again and again, as Initialize
// does but without deriving the master key again, until `stop` says so.
inline ReaderStats LoadRepeatedly(const KmPtr& km, const std::function<bool()>& stop) {
    ReaderStats stats;
    std::uint64_t last = 0;
    while (!stop()) {
        HRESULT hr = E_FAIL;
        try {
            hr = Impl(km)->LoadKeyStore();
        } catch (...) {
            hr = E_FAIL;
        }
        ++stats.loads;
        if (hr != S_OK) {
            ++stats.failures;
        } else {
            std::uint64_t count = 0;
            km->ListKeys(nullptr, 0, &count);
            if (count < last) ++stats.regressions;
            last = count;
            stats.maxKeys = std::max(stats.maxKeys, count);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return stats;
}

// Checks of what a reader process saw while savers were killed.
inline void ExpectOnlyWholeStores(const ReaderStats& stats) {
    EXPECT_EQ(stats.failures, 0u) << "the reader saw a store that did not load";
    EXPECT_EQ(stats.regressions, 0u) << "the reader saw keys disappear";
    EXPECT_GT(stats.loads, 0u);
}

// The keys whose CreateKey a test saw succeed, in this process through `km`
// or in savers that reported them through a pipe; and the check that the
// store holds them all.
class AcknowledgedKeys {
public:
    explicit AcknowledgedKeys(const KmPtr& km) : km_(km) {}

    // Creates a key with this process's key manager, again while a reader
    // holds its shared lock (about a second at most).
    bool CreateHere() {
        const std::wstring id = NewId();
        for (int attempt = 0; attempt < 2000; ++attempt) {
            if (Create(km_.get(), id) == S_OK) {
                keys_[id] = *Get(km_.get(), id);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return false;
    }
    // Takes `count` reports from a saver; false when its pipe ends first.
    bool Take(PipeEnd from, int count) {
        for (KeyReport r{}; count > 0 && ReadAll(from, &r, sizeof r); --count) keys_[Text(r.id)] = r.key;
        return count == 0;
    }
    // Takes every report up to the end of the pipe.
    void TakeRest(PipeEnd from) {
        for (KeyReport r{}; ReadAll(from, &r, sizeof r);) keys_[Text(r.id)] = r.key;
    }
    // Loads the store into this process's key manager as Initialize does
    // (without deriving the master key again): whether it loads and holds
    // every acknowledged key with its bytes.
    testing::AssertionResult Reload() const {
        HRESULT loaded = E_FAIL;
        try {
            loaded = Impl(km_)->LoadKeyStore();
        } catch (...) {
            return testing::AssertionFailure() << "the store does not load: the load threw";
        }
        if (loaded != S_OK) return testing::AssertionFailure() << "the store does not load: " << loaded;
        return HeldBy(km_.get());
    }
    // Whether `km` holds every acknowledged key with its bytes.
    testing::AssertionResult HeldBy(KeyManager::KeyManager* km) const {
        std::size_t lost = 0;
        for (const auto& [id, key] : keys_) {
            const auto now = Get(km, id);
            if (!now || *now != key) ++lost;
        }
        if (lost == 0) return testing::AssertionSuccess();
        return testing::AssertionFailure() << lost << " of " << keys_.size() << " acknowledged keys missing or changed";
    }
    std::size_t Count() const { return keys_.size(); }

private:
    const KmPtr& km_;
    std::map<std::wstring, Key32> keys_;
};

// The number in the environment variable `name`, or `fallback`.
inline unsigned EnvNumber(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

// ---------------------------------------------------------------------------
// A fresh directory (under the system's temporary directory, or under
// `base`) with a key file holding "password" and a store path (no store yet);
// removed with its contents when the object goes.
class StoreDir {
public:
    StoreDir() : StoreDir(std::filesystem::temp_directory_path()) {}
    explicit StoreDir(const std::filesystem::path& base) {
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            auto candidate = base / ("vtkm-km-" + std::to_string(rd()) + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) dir_ = candidate;
        }
        if (dir_.empty()) throw std::runtime_error("cannot create a test directory");
        WriteKeyFile(kPassword);
    }
    StoreDir(const StoreDir&) = delete;
    StoreDir& operator=(const StoreDir&) = delete;
    ~StoreDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    const std::filesystem::path& Dir() const { return dir_; }
    std::filesystem::path Store() const { return Dir() / "keys.store"; }
    std::filesystem::path KeyFile() const { return Dir() / "master.key"; }
    std::filesystem::path operator/(std::string_view name) const { return Dir() / name; }

    void WriteKeyFile(std::string_view bytes) const { vtkm_test::WriteFile(KeyFile(), bytes); }
    KmPtr Km() const { return MakeKm(Store(), KeyFile()); }
    std::string StoreBytes() const { return vtkm_test::ReadFile(Store()); }

    // Names in the directory that look like temporary files of a save of
    // `storeName`.
    std::vector<std::string> Temporaries(const std::string& storeName = "keys.store") const {
        return NamesStartingWith("." + storeName + ".tmp.");
    }
    // Names in the directory that look like old stores that a save set aside
    // (platform/Replace.h).
    std::vector<std::string> SetAside() const { return NamesStartingWith(".keys.store.replaced."); }

    // A store holding `ids` (new keys) with a timestamp, written through a key
    // manager; returns the keys it holds.
    std::map<std::wstring, Key32> MakeStore(const std::vector<std::wstring>& ids,
                                            const VDataType::DateTime& stamp = Stamp(2020, 1, 2, 3, 4, 5, 6)) const {
        KmPtr km = Km();
        if (km->Initialize(false) != S_OK) throw std::runtime_error("Initialize");
        km->SetKeyStoreTimestamp(stamp);
        for (const auto& id : ids) {
            if (Create(km.get(), id) != S_OK) throw std::runtime_error("CreateKey");
        }
        if (ids.empty() && Impl(km)->SaveKeyStore() != S_OK) throw std::runtime_error("SaveKeyStore");
        return AllKeys(km.get());
    }

private:
    std::vector<std::string> NamesStartingWith(const std::string& prefix) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        return names;
    }

    std::filesystem::path dir_;
};

// ---------------------------------------------------------------------------
// Stores crafted byte for byte: a plaintext built with the serialization
// service, encrypted with the AES service under a given master key.

class Plaintext {
public:
    Plaintext() : stream_(VSerialization::CreateSafeWriteBlockStream(nullptr, 1)) {}
    Plaintext(const Plaintext&) = delete;
    Plaintext& operator=(const Plaintext&) = delete;
    ~Plaintext() { stream_->Release(); }

    Plaintext& Begin(std::uint16_t type) { return stream_->BeginBlock(type), *this; }
    Plaintext& End() { return stream_->EndBlock(), *this; }
    Plaintext& Int32(std::int32_t v) { return stream_->WriteInt32(v), *this; }
    Plaintext& UInt32(std::uint32_t v) { return stream_->WriteUInt32(v), *this; }
    Plaintext& Id(const std::wstring& id) { return stream_->WriteGUID(Guid(id)), *this; }
    Plaintext& Raw(const void* data, std::uint32_t n) { return stream_->WriteBytes(data, n), *this; }
    Plaintext& Raw(const Key32& key) { return Raw(key.data(), 32); }
    // A record as the writer makes it: id, length 32, the key.
    Plaintext& Record(const std::wstring& id, const Key32& key) { return Id(id).Int32(32).Raw(key); }
    Plaintext& Time(const VDataType::DateTime& t) {
        unsigned char saved[16];
        t.SaveObj(16, saved, 0);
        return Raw(saved, 16);
    }

    Bytes Contents() const {
        std::unique_ptr<VDataType::Binary> b(stream_->GetContents());
        return Bytes(b->GetData(), b->GetData() + b->GetSize());
    }

private:
    VSerialization::WriteBlockStream* stream_;
};

inline Bytes Encrypt(const Key32& master, const Bytes& plaintext) {
    std::unique_ptr<VEncryptor::AESEncryptorDecryptor> aes(
        VEncryptor::CreateAESEncryptorDecryptor(master.data(), master.size(), VEncryptor::AES_ENCRYPTION_VERSION_3));
    if (!aes) throw std::runtime_error("no AES encryptor");
    std::size_t n = 0;
    unsigned char* out = aes->EncryptBuffer(plaintext.data(), plaintext.size(), &n);
    if (!out) throw std::runtime_error("EncryptBuffer");
    Bytes result(out, out + n);
    std::free(out);
    return result;
}

// The plaintext of a store file under `master`; nothing when it does not
// decrypt.
inline std::optional<Bytes> Decrypt(const Key32& master, const std::string& storeBytes) {
    if (storeBytes.size() < 23) return std::nullopt;
    std::unique_ptr<VEncryptor::AESEncryptorDecryptor> aes(
        VEncryptor::CreateAESEncryptorDecryptor(master.data(), master.size(), VEncryptor::AES_ENCRYPTION_VERSION_3));
    std::size_t n = 0;
    unsigned char* out = aes->DecryptBuffer(storeBytes.data() + 23, storeBytes.size() - 23, &n);
    if (!out) return std::nullopt;
    Bytes result(out, out + n);
    std::free(out);
    return result;
}

// The bytes of a store file: the 23 tag bytes and the ciphertext.
inline std::string StoreFile(const std::string& tag, const Bytes& ciphertext) {
    std::string bytes = tag;
    bytes.append(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size());
    return bytes;
}
inline std::string StoreFile(const Key32& master, const Bytes& plaintext, const std::string& tag = CurrentTag()) {
    return StoreFile(tag, Encrypt(master, plaintext));
}

// `count` new ids, each with a key of its own.
inline std::vector<std::pair<std::wstring, Key32>> NewRecords(std::size_t count) {
    std::vector<std::pair<std::wstring, Key32>> records;
    for (std::size_t i = 0; i < count; ++i) {
        Key32 key{};
        for (std::size_t j = 0; j < key.size(); ++j) key[j] = static_cast<unsigned char>(i * 7 + j);
        records.emplace_back(NewId(), key);
    }
    return records;
}

// A plaintext in the layout that the key manager writes: block 10, the
// count, the records, the timestamp. Record i starts at RecordAt(i), each
// value of it a value header (u16 type, u16 zero, u32 length) and a payload:
// the id at +0, the length 32 at +24, the key at +36; the timestamp value
// follows the last record, the end of the block 24 bytes after it.
inline Bytes LaidOutPlaintext(const std::vector<std::pair<std::wstring, Key32>>& records,
                              const VDataType::DateTime& stamp) {
    Plaintext p;
    p.Begin(10).Int32(static_cast<std::int32_t>(records.size()));
    for (const auto& [id, key] : records) p.Record(id, key);
    return p.Time(stamp).End().Contents();
}
inline constexpr std::size_t RecordAt(std::size_t i) { return 38 + 76 * i; }

// The plaintext that the block-stream writer makes of the table and the
// timestamp of `km`: its entries with key bytes, in the table's order.
inline Bytes BlockStreamPlaintextOf(const KmPtr& km) {
    std::vector<std::pair<std::wstring, Key32>> records;
    for (const KeyManager::KeyEntry& entry : Impl(km)->GetKeyTable().Entries()) {
        if (!entry.keyBytes.Present()) continue;
        Key32 key{};
        std::memcpy(key.data(), entry.keyBytes.Data(), key.size());
        records.emplace_back(Text(entry.id), key);
    }
    return LaidOutPlaintext(records, *Impl(km)->GetTimestamp());
}

// What a store plaintext holds, read back with the serialization service.
struct StoreRecord {
    std::wstring id;
    std::int32_t length;
    Bytes key;
};
struct StoreContents {
    std::uint16_t blockType = 0;
    std::int32_t count = 0;
    std::vector<StoreRecord> records;
    Bytes timestamp;  // the raw bytes after the records, when present
};
inline StoreContents ReadPlaintext(const Bytes& plaintext) {
    auto* copy = VDataType::CreateBinary(plaintext.data(), plaintext.size(), nullptr);
    std::unique_ptr<VSerialization::ReadBlockStream, void (*)(VSerialization::ReadBlockStream*)> stream(
        VSerialization::ConvertBinary2ReadBlockStream(copy, nullptr),
        [](VSerialization::ReadBlockStream* s) { s->Release(); });
    StoreContents c;
    c.blockType = stream->BeginBlock();
    c.count = stream->ReadInt32();
    for (std::int32_t i = 0; i < c.count; ++i) {
        StoreRecord r;
        r.id = Text(stream->ReadGUID());
        r.length = stream->ReadInt32();
        r.key.resize(static_cast<std::size_t>(r.length));
        stream->ReadBytes(r.key.data(), static_cast<std::uint32_t>(r.length));
        c.records.push_back(std::move(r));
    }
    // The end-block value takes 8 bytes; a timestamp value 8 + 16.
    if (stream->BytesRemaining() > 8) {
        c.timestamp.resize(16);
        stream->ReadBytes(c.timestamp.data(), 16);
    }
    stream->EndBlock();
    return c;
}

// ---------------------------------------------------------------------------
// The machine hive of the registry service pointed at a file of the test;
// the default comes back when the object goes.
class ScopedHive {
public:
    explicit ScopedHive(const std::filesystem::path& file) {
        VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE, file.wstring().c_str());
    }
    ScopedHive(const ScopedHive&) = delete;
    ScopedHive& operator=(const ScopedHive&) = delete;
    ~ScopedHive() { VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE, nullptr); }
};

// A hive text with the configuration key and the given value lines.
inline std::string Hive(const std::string& valueLines) {
    return "Windows Registry Editor Version 5.00\r\n\r\n[SOFTWARE\\Veltrane\\Arvel Suite]\r\n" + valueLines;
}
// A registry string value line; backslashes and quotes escaped.
inline std::string RegValue(const std::string& name, const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return "\"" + name + "\"=\"" + escaped + "\"\r\n";
}

#if defined(_WIN32)
// ---------------------------------------------------------------------------
// A child process that holds a whole-file lock on `path` through a file
// object until the object goes. The constructor returns once it is held.
// (Windows: the file layer's lock child. Tests that run on both systems
// start their other children with ChildProcess and a named body; a child
// that runs a lambda, Child, is fork()ed and exists on POSIX only.)
class LockInOtherProcess {
public:
    enum Kind { Shared, Exclusive };
    LockInOtherProcess(const std::filesystem::path& path, Kind kind)
        : holder_(path, kind == Shared ? fs_test::LockHolder::Shared : fs_test::LockHolder::Exclusive) {}

private:
    fs_test::LockHolder holder_;
};

#else
// ---------------------------------------------------------------------------
// Child processes made with fork() that run a lambda (POSIX only; tests that
// run on both systems use ChildProcess). The body runs in the child with one
// pipe to the parent (`out`) and one from it (`in`); its result is the
// child's exit code. The child never returns into the test framework.

using Child = vtkm_test::ChildProcess;

// A child process that holds a whole-file lock on `path` through a file
// object until the object goes. The constructor returns once it is held.
class LockInOtherProcess {
public:
    enum Kind { Shared, Exclusive };
    LockInOtherProcess(const std::filesystem::path& path, Kind kind)
        : child_([path, kind](int out, int in) {
              bool locked = false;
              VFileSystem::ReadableFilePtr reader;
              VFileSystem::WriteableFilePtr writer;
              try {
                  if (kind == Shared) {
                      reader = VFileSystem::CreateReadableFile(path.wstring().c_str());
                      locked = reader->Lock(true);
                  } else {
                      writer = VFileSystem::CreateWriteableFile(path.wstring().c_str(), VFileSystem::KeepOnDestroy);
                      locked = writer->Lock(true);
                  }
              } catch (...) {
              }
              const char status = locked ? 'L' : 'N';
              WriteAll(out, &status, 1);
              char ignored;
              ReadAll(in, &ignored, 1);  // returns when the parent closes its end
              return 0;
          }) {
        char status = 0;
        if (!ReadAll(child_.From(), &status, 1) || status != 'L') throw std::runtime_error("no lock in the child");
    }
    ~LockInOtherProcess() {
        child_.CloseTo();
        child_.Wait();
    }

private:
    Child child_;
};

#endif

}  // namespace km_test
