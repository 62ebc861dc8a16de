/*
 * Tests how KeyManager objects are created and how long they live. CreateKeyManager rejects a null
 * out pointer; otherwise it returns an object holding one reference, with the given paths copied
 * (null becomes empty) and no keys, master key or timestamp. A subclass counts its destructions,
 * so the tests can check that only the last Release destroys the object, and that it is destroyed
 * exactly once even when threads call AddRef and Release at the same time. The last test checks
 * that the legacy version export is 1.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "KeyManagement/KeyManager.h"
#include "KeyManagement/KeyManagerImpl.h"

namespace {

using KeyManager::KeyManagerImpl;

// Counts destructions so the tests see exactly when the last Release ends the
// object (the sanitizer run catches a use after that).
class CountingKeyManager : public KeyManagerImpl {
public:
    // Built directly rather than through CreateKeyManager, so it starts with zero references and
    // the first AddRef returns 1. `deaths` must outlive the object; every test here destroys the
    // object before its local counter goes away.
    CountingKeyManager(int* deaths) : KeyManagerImpl(L"s", L"k"), deaths_(deaths) {}
    ~CountingKeyManager() override { ++*deaths_; }

private:
    int* deaths_;
};

TEST(CreateKeyManager, NullOutIsInvalidArgument) {
    EXPECT_EQ(KeyManager::CreateKeyManager(nullptr, L"a", L"b"), E_INVALIDARG);
}

TEST(CreateKeyManager, CopiesPathsAndStartsWithOneReference) {
    struct Case {
        const wchar_t* store;
        const wchar_t* key;
    };
    const Case cases[] = {{nullptr, nullptr}, {L"", L""}, {L"/var/keys.store", nullptr}, {L"s", L"/etc/k"}};
    for (const Case& c : cases) {
        KeyManager::KeyManager* km = nullptr;
        ASSERT_EQ(KeyManager::CreateKeyManager(&km, c.store, c.key), S_OK);
        ASSERT_NE(km, nullptr);
        // The cast relies on CreateKeyManager producing a KeyManagerImpl, so its state can be read
        // through the impl's getters.
        auto* impl = static_cast<KeyManagerImpl*>(km);
        EXPECT_EQ(impl->GetRefCount(), 1);
        EXPECT_EQ(impl->GetKeyStorePath(), c.store ? c.store : L"");
        EXPECT_EQ(impl->GetKeyPath(), c.key ? c.key : L"");
        EXPECT_EQ(impl->GetMasterKey(), nullptr);
        EXPECT_EQ(impl->GetKeyTable().Size(), 0u);
        EXPECT_EQ(impl->GetTimestamp(), nullptr);
        EXPECT_FALSE(impl->IsInitialized());
        EXPECT_TRUE(impl->IsKeyStoreFormatCurrent());
        // Starts at 123 so the test can see IsEncryptionDisabled overwrite it with 0, not merely
        // leave it alone.
        std::uint32_t reason = 123;
        EXPECT_FALSE(km->IsEncryptionDisabled(&reason));
        EXPECT_EQ(reason, 0u);
        km->Release();
    }
}

TEST(KeyManagerLifetime, LivesExactlyAsLongAsItsReferences) {
    int deaths = 0;
    // AddRef returns the new count: 0 to 1, then 1 to 2. The Release at 1 to 0 is the one that
    // must destroy.
    KeyManager::KeyManager* km = new CountingKeyManager(&deaths);
    EXPECT_EQ(km->AddRef(), 1);
    EXPECT_EQ(km->AddRef(), 2);
    km->Release();
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(km->AddRef(), 2);
    km->Release();
    km->Release();
    EXPECT_EQ(deaths, 1);
}

TEST(KeyManagerLifetime, ConcurrentAddRefAndReleaseDestroyOnce) {
    int deaths = 0;
    // The count goes from 0 to 1 on the main thread, then to 5 with one reference per worker. It
    // therefore stays at 1 or more while the workers pair AddRef and Release. Each worker drops
    // its own reference at the end, leaving 1 after the join.
    KeyManager::KeyManager* km = new CountingKeyManager(&deaths);
    km->AddRef();
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    for (int t = 0; t < kThreads; ++t) km->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([km] {
            for (int i = 0; i < kRounds; ++i) {
                km->AddRef();
                km->Release();
            }
            km->Release();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(static_cast<KeyManagerImpl*>(km)->GetRefCount(), 1);
    km->Release();
    EXPECT_EQ(deaths, 1);
}

TEST(Exports, HighestLegacyVersionIsOne) {
    EXPECT_EQ(static_cast<unsigned>(KeyManager::GetHighestVersionRIPEMD160()), 1u);
}

}  // namespace
