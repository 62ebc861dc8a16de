/*
 * Makes the benchmark fixtures once per process and keeps them until exit. Every file goes into
 * one scratch directory, which is removed when its function-local static is destroyed. The key
 * file is 64 random bytes written and synced to disk. StoreOf writes a store per key count through
 * MakeStore, which builds the whole key table as a block stream and has a fresh key manager save
 * it once. The store is cached in a map, and CopyOfStore and LoadedKeyManager work from that
 * cached store.
 */
#include "bench/BenchSupport.h"

#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "KeyManagement/KeyManagerImpl.h"
#include "platform/File.h"
#include "services/TextCodec.h"
#include "services/VDataType.h"
#include "services/VSerialization.h"

namespace bench {

std::vector<unsigned char> RandomBytes(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    // RAND_bytes takes an int count.
    for (std::size_t done = 0; done < size;) {
        // Chunks of at most 1 << 30 bytes keep the cast to int in range; a 3 GiB request takes
        // three calls.
        const std::size_t n = std::min<std::size_t>(size - done, 1 << 30);
        if (RAND_bytes(bytes.data() + done, static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
        done += n;
    }
    return bytes;
}

void WriteBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checking after close also catches a failed final flush, not only a failed write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
    // On the disk before any benchmark runs: a fixture's write-back must not
    // fall into a later benchmark's clock.
    const platform::FileHandle fd = platform::OpenForReading(path.c_str());
    // A file that cannot be reopened counts as unsynced, so either failure throws below.
    const bool synced = fd != platform::kInvalidFile && platform::SyncFile(fd);
    if (fd != platform::kInvalidFile) platform::CloseFile(fd);
    if (!synced) throw std::runtime_error("cannot sync " + path.string());
}

ScratchDir::ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("keymgmt-bench-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directory(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing during exit.
    std::filesystem::remove_all(path_, ec);
}

const ScratchDir& Scratch() {
    // Built on the first call and destroyed at exit, after the fixtures that live inside it were
    // made.
    static const ScratchDir dir;
    return dir;
}

std::wstring Wide(const std::filesystem::path& path) { return VText::Utf8ToWide(path.string()); }

const std::wstring& KeyFile() {
    // The lambda runs only on the first call, so every store and manager uses the same key bytes.
    static const std::wstring path = [] {
        const auto file = Scratch() / "master.key";
        WriteBytes(file, RandomBytes(64));
        return Wide(file);
    }();
    return path;
}

namespace {

constexpr std::uint16_t kKeyTableBlock = 10;

struct WriteStreamRelease {
    void operator()(VSerialization::WriteBlockStream* s) const noexcept { s->Release(); }
};
struct ReadStreamRelease {
    void operator()(VSerialization::ReadBlockStream* s) const noexcept { s->Release(); }
};

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// Writes a store of `keyCount` random keys to `path`. Saving key by key would
// take keyCount saves of a growing file, so the table is handed to the key
// manager at once as the plaintext of a store, and saved once.
std::vector<GUID> MakeStore(const std::wstring& path, std::size_t keyCount) {
    std::vector<GUID> ids(keyCount);
    for (GUID& id : ids) VBase::CreateGUID(id);
    // Key i takes bytes 32 * i to 32 * i + 31 of this one buffer.
    const std::vector<unsigned char> keyBytes = RandomBytes(keyCount * 32);

    std::unique_ptr<VSerialization::WriteBlockStream, WriteStreamRelease> plain(
        VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    Check(plain != nullptr, "no write stream");
    plain->BeginBlock(kKeyTableBlock);
    // The block holds the count, then per key its GUID, length 32 and bytes, then the 16 saved
    // timestamp bytes.
    plain->WriteInt32(static_cast<std::int32_t>(keyCount));
    for (std::size_t i = 0; i < keyCount; ++i) {
        plain->WriteGUID(ids[i]);
        plain->WriteInt32(32);
        plain->WriteBytes(keyBytes.data() + 32 * i, 32);
    }
    const VDataType::DateTime timestamp(2024, 6, 1, 12, 0, 0, 0, 0, 0);
    unsigned char saved[16];
    timestamp.SaveObj(sizeof saved, saved, 0);
    plain->WriteBytes(saved, sizeof saved);
    plain->EndBlock();

    auto* km = new KeyManager::KeyManagerImpl(path.c_str(), KeyFile().c_str());
    KeyManagerPtr holder(km);
    km->AddRef();
    // The store file does not exist yet, so this passes false, where OpenKeyManager passes true.
    Check(km->Initialize(false) == S_OK, "cannot initialise a key manager on a new store");
    Check(km->SetKeyStoreTimestamp(timestamp) == S_OK, "cannot set the timestamp");
    std::unique_ptr<VSerialization::ReadBlockStream, ReadStreamRelease> table(
        VSerialization::ConvertBinary2ReadBlockStream(plain->GetContents(), nullptr));
    Check(table != nullptr && km->ReadKeyTable(table.get()) == S_OK, "cannot fill the key table");
    Check(km->SaveKeyStore() == S_OK, "cannot save the store");
    return ids;
}

}  // namespace

const Store& StoreOf(std::size_t keyCount) {
    static std::map<std::size_t, Store> stores;
    // An existing entry is returned as it is; a new one is default-built and filled below.
    auto [it, inserted] = stores.try_emplace(keyCount);
    Store& store = it->second;
    if (!inserted) return store;
    try {
        store.storePath = Wide(Scratch() / ("store-" + std::to_string(keyCount)));
        store.ids = MakeStore(store.storePath, keyCount);
        // Seeding with the key count gives the same shuffled order on every run, so lookups do not
        // follow store order.
        std::shuffle(store.ids.begin(), store.ids.end(), std::mt19937_64(keyCount));
        for (const GUID& id : store.ids) store.idTexts.push_back(VBase::Guid2String(id).str());
        store.fileSize = static_cast<std::int64_t>(
            std::filesystem::file_size(Scratch() / ("store-" + std::to_string(keyCount))));
    } catch (...) {
        // Dropping the half-filled entry lets a later call try again instead of returning it.
        stores.erase(it);
        throw;
    }
    return store;
}

std::wstring CopyOfStore(std::size_t keyCount) {
    static int copies = 0;
    const Store& store = StoreOf(keyCount);
    // The counter gives each copy its own name, e.g. copy-100-1 and then copy-100-2, since
    // copy_file does not overwrite by default.
    const auto copy = Scratch() / ("copy-" + std::to_string(keyCount) + "-" + std::to_string(++copies));
    std::filesystem::copy_file(Scratch() / ("store-" + std::to_string(keyCount)), copy);
    (void)store;
    return Wide(copy);
}

KeyManagerPtr OpenKeyManager(const std::wstring& storePath) {
    KeyManager::KeyManager* raw = nullptr;
    Check(KeyManager::CreateKeyManager(&raw, storePath.c_str(), KeyFile().c_str()) == S_OK, "no key manager");
    KeyManagerPtr km(raw);
    Check(km->Initialize(true) == S_OK, "cannot initialise the key manager");
    return km;
}

KeyManager::KeyManager& LoadedKeyManager(std::size_t keyCount) {
    static std::map<std::size_t, KeyManagerPtr> managers;
    // operator[] inserts an empty pointer on the first request, and the manager is opened then.
    KeyManagerPtr& km = managers[keyCount];
    if (!km) km = OpenKeyManager(StoreOf(keyCount).storePath);
    return *km;
}

}  // namespace bench
