// The key manager next to what its operations cannot avoid:
//
//   Pbkdf2Sha256            reference: one PBKDF2-HMAC-SHA256 of 100 000
//                           iterations over the 64-byte key file (the master
//                           key derivation alone)
//   LibraryPbkdf2Sha256     the same derivation as the library computes it
//                           for the master key (services/encryption)
//   DurableReplace/<keys>   reference: write a new file of the size of the
//                           store of that many keys, fsync it, rename it over
//                           the old one, fsync the directory
//   Initialize/<keys>       CreateKeyManager + Initialize(true) on a store of
//                           that many keys (the Release after it is untimed)
//   GetKey/<keys>           GetKey of a key of a table of that many keys (ids
//                           taken in a shuffled order), freeing the copy
//   CreateKey/<keys>        CreateKey on a store of that many keys: a new key
//                           for one id (replaced on later iterations, so the
//                           store keeps its size) and one durable save

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "KeyManagement/KeyManager.h"
#include "bench/BenchSupport.h"
#include "platform/File.h"
#include "services/encryption/Primitives.h"
#include "platform/Paths.h"
#include "services/TextCodec.h"

namespace bench {
namespace {

void StoreSizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t keys : {1, 1000, 100000}) b->Arg(keys);
}

// ---------------------------------------------------------------------------
// References

void Pbkdf2Sha256(benchmark::State& state) {
    const auto password = RandomBytes(64);
    static const char kSalt[] = "0123456789ABCDEF0123456789ABCDEF";
    unsigned char derived[32];
    for (auto _ : state) {
        if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(kSalt), 32, 100000, EVP_sha256(),
                              static_cast<int>(sizeof derived), derived) != 1) {
            state.SkipWithError("PKCS5_PBKDF2_HMAC");
            break;
        }
        benchmark::DoNotOptimize(derived);
    }
    OPENSSL_cleanse(derived, sizeof derived);
}
BENCHMARK(Pbkdf2Sha256);

void LibraryPbkdf2Sha256(benchmark::State& state) {
    using VEncryptor::detail::ByteView;
    const auto password = RandomBytes(64);
    static const char kSalt[] = "0123456789ABCDEF0123456789ABCDEF";
    const ByteView salt(reinterpret_cast<const unsigned char*>(kSalt), 32);
    unsigned char derived[32];
    for (auto _ : state) {
        if (!VEncryptor::detail::Crypto().Pbkdf2(VEncryptor::detail::Digest::kSha256,
                                                 ByteView(password.data(), password.size()), salt, 100000, derived,
                                                 sizeof derived)) {
            state.SkipWithError("Pbkdf2");
            break;
        }
        benchmark::DoNotOptimize(derived);
    }
    OPENSSL_cleanse(derived, sizeof derived);
}
BENCHMARK(LibraryPbkdf2Sha256);

void DurableReplace(benchmark::State& state) {
    const auto keyCount = static_cast<std::size_t>(state.range(0));
    const auto bytes = RandomBytes(static_cast<std::size_t>(StoreOf(keyCount).fileSize));
    const auto directory = Scratch().Path();
    const auto target = directory / ("replaced-" + std::to_string(keyCount));
    const auto fresh = directory / ("replacement-" + std::to_string(keyCount));
    WriteBytes(target, bytes);
    for (auto _ : state) {
        const platform::FileHandle fd = platform::CreateExclusive(fresh.c_str(), 0600);
        std::size_t written = 0;
        const bool ok = fd != platform::kInvalidFile && platform::WriteFully(fd, bytes.data(), bytes.size(), &written) &&
                        written == bytes.size() && platform::SyncFile(fd);
        if (fd != platform::kInvalidFile) platform::CloseFile(fd);
        std::error_code ec;
        if (ok) std::filesystem::rename(fresh, target, ec);
        if (!ok || ec || !platform::SyncDirectory(directory.c_str())) {
            state.SkipWithError("durable replace failed");
            break;
        }
    }
    state.SetLabel(std::to_string(bytes.size()) + " bytes");
}
BENCHMARK(DurableReplace)->Apply(StoreSizes)->UseRealTime();

// ---------------------------------------------------------------------------
// Key manager

void Initialize(benchmark::State& state) {
    const Store& store = StoreOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        KeyManager::KeyManager* km = nullptr;
        if (KeyManager::CreateKeyManager(&km, store.storePath.c_str(), KeyFile().c_str()) != S_OK) {
            state.SkipWithError("CreateKeyManager");
            break;
        }
        const HRESULT hr = km->Initialize(true);
        // Destroying the key manager is not part of Initialize.
        state.PauseTiming();
        km->Release();
        state.ResumeTiming();
        if (hr != S_OK) {
            state.SkipWithError("Initialize");
            break;
        }
    }
    state.SetLabel(std::to_string(store.fileSize) + " bytes");
}
BENCHMARK(Initialize)->Apply(StoreSizes);

void GetKey(benchmark::State& state) {
    const auto keyCount = static_cast<std::size_t>(state.range(0));
    const Store& store = StoreOf(keyCount);
    KeyManager::KeyManager& km = LoadedKeyManager(keyCount);
    std::size_t next = 0;
    std::uint32_t status = 0;
    std::wstring keyId;
    for (auto _ : state) {
        KeyManager::KeyMaterial material{};
        if (km.GetKey(&store.idTexts[next], &status, &keyId, &material) != S_OK) {
            state.SkipWithError("GetKey");
            break;
        }
        // As every caller must: wipe and free the copy.
        OPENSSL_cleanse(material.keyBytes, material.keyLength);
        std::free(material.keyBytes);
        if (++next == store.idTexts.size()) next = 0;
    }
}
BENCHMARK(GetKey)->Apply(StoreSizes);

void CreateKey(benchmark::State& state) {
    const auto keyCount = static_cast<std::size_t>(state.range(0));
    // One copy of the store per size for all repetitions: the key that the
    // first iteration adds is replaced by every later one.
    static std::map<std::size_t, KeyManagerPtr> managers;
    KeyManagerPtr& km = managers[keyCount];
    if (!km) km = OpenKeyManager(CopyOfStore(keyCount));
    GUID id;
    VBase::CreateGUID(id);
    static std::map<std::size_t, GUID> ids;
    const auto [it, inserted] = ids.try_emplace(keyCount, id);
    const KeyManager::KeyIdentifier identifier{VBase::Guid2String(it->second).str(), 1};
    std::uint32_t status = 0;
    std::wstring keyId;
    for (auto _ : state) {
        if (km->CreateKey(2, &identifier, &status, &keyId) != S_OK) {
            state.SkipWithError("CreateKey");
            break;
        }
    }
    state.SetLabel(std::to_string(StoreOf(keyCount).fileSize) + " bytes");
}
BENCHMARK(CreateKey)->Apply(StoreSizes)->UseRealTime();

}  // namespace
}  // namespace bench
