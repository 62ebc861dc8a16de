// The encryptor object: its factory, the reference it holds on its key
// manager, the key it fetches afresh for every operation, and encryption
// switched off and on in the key manager under existing encryptors.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "platform/Memory.h"

#include "EncryptorTestSupport.h"

// Allocation failure on demand: while gFailingAllocation counts down, the
// allocation that brings it to 0 throws std::bad_alloc. Replaces the global
// operators of this test program (the library's allocations included).
namespace {
std::atomic<long> gFailingAllocation{-1};
}  // namespace

void* operator new(std::size_t size) {
    if (gFailingAllocation.load() > 0 && gFailingAllocation.fetch_sub(1) == 1) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// GCC takes a pointer from operator new for one of its own and warns where
// these deletes, inlined, hand it to free; here both sides are malloc's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace enc_test;

// A key manager that passes every call to a real one, counts its own
// references, reports its destruction, and can spoil what GetKey and HasKey
// hand out.
class ProxyKeyManager : public KeyManager::KeyManager {
public:
    // ShortBlock: a 16-byte key in a block of exactly 16 bytes (no trailing
    // zero), as a foreign key manager may hand one out.
    enum class KeyFault { None, Status, Length, ShortBlock, NullBytes, InvalidArgument };

    ProxyKeyManager(KeyManagerPtr inner, bool* destroyed) : inner_(std::move(inner)), destroyed_(destroyed) {}
    ~ProxyKeyManager() override { *destroyed_ = true; }

    std::int32_t AddRef() override { return ++refs; }
    void Release() override {
        if (--refs == 0) delete this;
    }
    HRESULT Initialize(bool requireKeyStore) override { return inner_->Initialize(requireKeyStore); }
    HRESULT CreateKey(std::int32_t keyType, const ::KeyManager::KeyIdentifier* identifier, std::uint32_t* keyStatus,
                      std::wstring* keyId) override {
        return inner_->CreateKey(keyType, identifier, keyStatus, keyId);
    }
    HRESULT GetKey(const std::wstring* identifier, std::uint32_t* keyStatus, std::wstring* keyId,
                   ::KeyManager::KeyMaterial* material) override {
        ++getKeyCalls;
        if (keyFault == KeyFault::InvalidArgument) return E_INVALIDARG;
        const HRESULT hr = inner_->GetKey(identifier, keyStatus, keyId, material);
        if (hr != S_OK) return hr;
        switch (keyFault) {
            case KeyFault::Status:
                *keyStatus = 1;
                break;
            case KeyFault::Length:
                material->keyLength = 16;
                break;
            case KeyFault::ShortBlock: {
                auto* shortBlock = static_cast<unsigned char*>(std::malloc(16));
                std::memcpy(shortBlock, material->keyBytes, 16);
                platform::Wipe(material->keyBytes, 33);
                std::free(material->keyBytes);
                material->keyBytes = shortBlock;
                material->keyLength = 16;
                break;
            }
            case KeyFault::NullBytes:
                platform::Wipe(material->keyBytes, 33);
                std::free(material->keyBytes);
                material->keyBytes = nullptr;
                break;
            default:
                break;
        }
        return S_OK;
    }
    HRESULT DeleteKey(const std::wstring* identifier, std::wstring* keyId) override {
        return inner_->DeleteKey(identifier, keyId);
    }
    HRESULT HasKey(GUID guid, bool* exists) override {
        if (hasKeyFails) return E_FAIL;
        return inner_->HasKey(guid, exists);
    }
    HRESULT HasKey(const std::wstring* identifier, bool* exists) override { return inner_->HasKey(identifier, exists); }
    HRESULT GetKeyStoreTimestamp(VDataType::DateTime* out) override { return inner_->GetKeyStoreTimestamp(out); }
    HRESULT SetKeyStoreTimestamp(const VDataType::DateTime& timestamp) override {
        return inner_->SetKeyStoreTimestamp(timestamp);
    }
    HRESULT SwitchKeyStore(const wchar_t* keyStorePath, const wchar_t* keyPath) override {
        return inner_->SwitchKeyStore(keyStorePath, keyPath);
    }
    HRESULT ChangeMasterKey(const wchar_t* keyPath, const wchar_t* keyStorePath) override {
        return inner_->ChangeMasterKey(keyPath, keyStorePath);
    }
    HRESULT DisableEncryption(std::uint32_t reason) override { return inner_->DisableEncryption(reason); }
    HRESULT EnableEncryption() override { return inner_->EnableEncryption(); }
    bool IsEncryptionDisabled(std::uint32_t* reason) override { return inner_->IsEncryptionDisabled(reason); }
    HRESULT ListKeys(GUID* ids, std::uint64_t capacity, std::uint64_t* count) override {
        return inner_->ListKeys(ids, capacity, count);
    }
    HRESULT GetKeyStoreInfo(::KeyManager::KeyStoreInfo* info) override { return inner_->GetKeyStoreInfo(info); }
    HRESULT GetLastFailure(::KeyManager::FailureInfo* info) override { return inner_->GetLastFailure(info); }

    std::int32_t refs = 1;
    int getKeyCalls = 0;
    KeyFault keyFault = KeyFault::None;
    bool hasKeyFails = false;

private:
    KeyManagerPtr inner_;
    bool* destroyed_;
};

class EncryptorObject : public ::testing::Test {
protected:
    KeyStore store;
    vtkm_test::TempDir dir;
};

TEST_F(EncryptorObject, TheFactoryNeedsAKeyManagerThatHoldsTheKey) {
    EXPECT_EQ(KeyManager::CreateEncryptorDecryptorW(store.key(), nullptr, nullptr), nullptr);
    EXPECT_EQ(KeyManager::CreateEncryptorDecryptorW(store.key(), nullptr, L"legacy password"), nullptr);
    EXPECT_EQ(KeyManager::CreateEncryptorDecryptorW(NewGuid(), store.km(), nullptr), nullptr);
    const GUID deleted = store.CreateKey();
    store.DeleteKey(deleted);
    EXPECT_EQ(KeyManager::CreateEncryptorDecryptorW(deleted, store.km(), nullptr), nullptr);

    bool destroyed = false;
    auto* proxy = new ProxyKeyManager(store.Open(), &destroyed);
    proxy->hasKeyFails = true;
    EXPECT_EQ(KeyManager::CreateEncryptorDecryptorW(store.key(), proxy, nullptr), nullptr);
    EXPECT_EQ(proxy->refs, 1);  // nothing holds the key manager after a refusal
    proxy->Release();
    EXPECT_TRUE(destroyed);

    EncryptorPtr e(KeyManager::CreateEncryptorDecryptorW(store.key(), store.km(), nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->DecryptString(e->EncryptString(L"made", 0).c_str()).str(), L"made");
}

// An encryptor whose construction fails (here: any allocation of it or of
// its legacy decryptor) holds no reference on the key manager.
TEST_F(EncryptorObject, AFailedConstructionKeepsNoReference) {
    bool destroyed = false;
    auto* proxy = new ProxyKeyManager(store.Open(), &destroyed);
    bool made = false;
    for (long n = 1; !made && n < 1000; ++n) {
        SCOPED_TRACE(n);
        gFailingAllocation = n;
        try {
            EncryptorPtr e(KeyManager::CreateEncryptorDecryptorW(store.key(), proxy, L"legacy password"));
            made = e != nullptr;
        } catch (const std::bad_alloc&) {
        }
        gFailingAllocation = -1;
        EXPECT_EQ(proxy->refs, 1);
    }
    EXPECT_TRUE(made);
    proxy->Release();
    EXPECT_TRUE(destroyed);
}

TEST_F(EncryptorObject, AKeyManagerLivesAsLongAsItsLastEncryptor) {
    bool destroyed = false;
    auto* proxy = new ProxyKeyManager(store.Open(), &destroyed);
    EncryptorPtr one(KeyManager::CreateEncryptorDecryptorW(store.key(), proxy, nullptr));
    EncryptorPtr two(KeyManager::CreateEncryptorDecryptorW(store.key(), proxy, nullptr));
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(proxy->refs, 3);

    proxy->Release();  // the creator lets go
    EXPECT_FALSE(destroyed);
    const std::wstring text = one->EncryptString(L"still here", 0).str();
    vtkm_test::WriteFile(dir / "in", "file");
    EXPECT_EQ(one->EncryptFile((dir / "in").wstring().c_str(), (dir / "out").wstring().c_str()), S_OK);

    one.reset();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(two->DecryptString(text.c_str()).str(), L"still here");
    EXPECT_EQ(two->DecryptFile((dir / "out").wstring().c_str(), (dir / "back").wstring().c_str(), nullptr), S_OK);
    EXPECT_EQ(vtkm_test::ReadFile(dir / "back"), "file");
    two.reset();
    EXPECT_TRUE(destroyed);
}

TEST_F(EncryptorObject, ARealKeyManagerReleasedByItsCreatorStaysUsable) {
    KeyManagerPtr creator = store.Open();
    KeyManager::KeyManager* km = creator.get();
    EncryptorPtr e(KeyManager::CreateEncryptorDecryptorW(store.key(), km, L"legacy"));
    ASSERT_NE(e, nullptr);
    creator.reset();
    // The encryptor's reference is the only one left.
    EXPECT_EQ(km->AddRef(), 2);
    KeyManagerPtr(km).reset();
    EXPECT_EQ(e->DecryptString(e->EncryptString(L"after the creator", 7).c_str()).str(), L"after the creator");
    // Destroying the encryptor destroys the key manager (a leak checker sees
    // it otherwise).
    e.reset();
}

TEST_F(EncryptorObject, EveryOperationFetchesTheKeyAfresh) {
    EncryptorPtr e = store.Encryptor(store.key());
    const std::wstring before = e->EncryptString(L"under the first key", 0).str();

    // The key is replaced under the same id: the existing encryptor uses the
    // new key at once and no longer opens what the old one encrypted.
    const KeyManager::KeyIdentifier identifier{GuidText(store.key()), 1};
    std::uint32_t status = 0;
    std::wstring echoed;
    ASSERT_EQ(store.km()->CreateKey(2, &identifier, &status, &echoed), S_OK);
    ExpectEncryptorError(Catch([&] { e->DecryptString(before.c_str()); }), Thrown::BadDecryption,
                         kDataDecryptionFailed);
    const std::wstring after = e->EncryptString(L"under the second key", 0).str();
    EXPECT_EQ(store.Encryptor(store.key())->DecryptString(after.c_str()).str(), L"under the second key");

    // One GetKey per AES operation, none for legacy texts.
    bool destroyed = false;
    auto* proxy = new ProxyKeyManager(store.Open(), &destroyed);
    {
        EncryptorPtr counted(KeyManager::CreateEncryptorDecryptorW(store.key(), proxy, L"pw"));
        std::unique_ptr<VEncryptor::EncryptorDecryptor> legacy(VEncryptor::CreateRIPEMD160EncryptorDecryptor(L"pw"));
        const std::wstring legacyText = legacy->EncryptText(L"old", VEncryptor::ENCRYPTION_VERSION_RIPEMD160_1).str();
        const std::wstring text = counted->EncryptString(L"x", 0).str();
        counted->DecryptString(text.c_str());
        counted->DecryptString(legacyText.c_str());
        BinaryPtr form = EncryptContents(*counted, "y");
        CountingReadStream in(*form);
        VSerialization::ReadBlockStream* out = nullptr;
        ASSERT_EQ(counted->DecryptStream(&in, &out, nullptr), S_OK);
        ReadStreamPtr owned(out);
        EXPECT_EQ(proxy->getKeyCalls, 4);
    }
    proxy->Release();
    EXPECT_TRUE(destroyed);
}

// A key that GetKey hands out with another status, another length or no
// bytes is not used: the string operations throw, the file operations fail
// without touching a file, and the handed-out bytes are released.
TEST_F(EncryptorObject, KeysThatAreNotWholeAreRefused) {
    bool destroyed = false;
    auto* proxy = new ProxyKeyManager(store.Open(), &destroyed);
    EncryptorPtr e(KeyManager::CreateEncryptorDecryptorW(store.key(), proxy, nullptr));
    proxy->Release();
    const std::wstring text = e->EncryptString(L"made with a whole key", 0).str();
    vtkm_test::WriteFile(dir / "in", "plaintext");
    ASSERT_EQ(e->EncryptFile((dir / "in").wstring().c_str(), (dir / "in.enc").wstring().c_str()), S_OK);
    BinaryPtr form = EncryptContents(*e, "stream");

    using Fault = ProxyKeyManager::KeyFault;
    const struct {
        const char* name;
        Fault fault;
        HRESULT fileResult;
    } cases[] = {
        {"status", Fault::Status, E_FAIL},
        {"length", Fault::Length, E_FAIL},
        // Refused, and only the 16 bytes handed out are wiped: the block has
        // no trailing zero to wipe.
        {"short key in a block of its own size", Fault::ShortBlock, E_FAIL},
        {"no bytes", Fault::NullBytes, E_FAIL},
        {"GetKey failed", Fault::InvalidArgument, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy->keyFault = c.fault;
        ExpectEncryptorError(Catch([&] { e->EncryptString(L"x", 0); }), Thrown::BadEncryption, kNoEncryptionKey);
        ExpectEncryptorError(Catch([&] { e->DecryptString(text.c_str()); }), Thrown::BadDecryption, kNoEncryptionKey);
        CountingReadStream in(*form);
        VSerialization::ReadBlockStream* out = nullptr;
        ExpectEncryptorError(Catch([&] { e->DecryptStream(&in, &out, nullptr); }), Thrown::BadDecryption,
                             kNoDecryptionKey);
        EXPECT_EQ(e->EncryptFile((dir / "in").wstring().c_str(), (dir / "out").wstring().c_str()), c.fileResult);
        EXPECT_EQ(e->DecryptFile((dir / "in.enc").wstring().c_str(), (dir / "out").wstring().c_str(), nullptr),
                  c.fileResult);
        EXPECT_FALSE(Exists(dir / "out"));
    }
    proxy->keyFault = Fault::None;
    EXPECT_EQ(e->DecryptString(text.c_str()).str(), L"made with a whole key");
}

// Encryption is asked of the key manager before every encryption and never
// before a decryption, so switching it affects encryptors that exist.
TEST_F(EncryptorObject, DisablingStopsEncryptionButNotDecryption) {
    const KeyManagerPtr second = store.Open();
    EncryptorPtr e = KeyStore::Encryptor(second.get(), store.key());
    const std::wstring text = e->EncryptString(L"written before", 0).str();
    BinaryPtr form = EncryptContents(*e, "stream before");
    vtkm_test::WriteFile(dir / "in", "file before");
    ASSERT_EQ(e->EncryptFile((dir / "in").wstring().c_str(), (dir / "in.enc").wstring().c_str()), S_OK);

    const auto encryptAll = [&](const char* out) {
        e->EncryptString(L"x", 0);
        BinaryPtr made = EncryptContents(*e, "y");
        return e->EncryptFile((dir / "in").wstring().c_str(), (dir / out).wstring().c_str());
    };
    const auto decryptAll = [&] {
        EXPECT_EQ(e->DecryptString(text.c_str()).str(), L"written before");
        CountingReadStream in(*form);
        VSerialization::ReadBlockStream* out = nullptr;
        ASSERT_EQ(e->DecryptStream(&in, &out, nullptr), S_OK);
        ReadStreamPtr(out).reset();
        ASSERT_EQ(e->DecryptFile((dir / "in.enc").wstring().c_str(), (dir / "back").wstring().c_str(), nullptr), S_OK);
        EXPECT_EQ(vtkm_test::ReadFile(dir / "back"), "file before");
    };

    ASSERT_EQ(second->DisableEncryption(4), S_OK);
    ExpectEncryptorError(Catch([&] { e->EncryptString(L"x", 0); }), Thrown::BadEncryption, kEncryptionDisabled);
    FixedContentsStream plain(std::string("y"));
    VSerialization::WriteBlockStream* encrypted = nullptr;
    ExpectEncryptorError(Catch([&] { e->EncryptStream(&plain, &encrypted, nullptr); }), Thrown::BadEncryption,
                         kEncryptionDisabled);
    EXPECT_EQ(encrypted, nullptr);
    EXPECT_EQ(e->EncryptFile((dir / "in").wstring().c_str(), (dir / "disabled.enc").wstring().c_str()), E_FAIL);
    EXPECT_FALSE(Exists(dir / "disabled.enc"));
    decryptAll();
    // Another key manager on the same store is not affected.
    EXPECT_EQ(store.Encryptor(store.key())
                  ->DecryptString(store.Encryptor(store.key())->EncryptString(L"elsewhere", 0).c_str())
                  .str(),
              L"elsewhere");

    ASSERT_EQ(second->EnableEncryption(), S_OK);
    EXPECT_EQ(encryptAll("enabled.enc"), S_OK);
    EXPECT_TRUE(Exists(dir / "enabled.enc"));
    decryptAll();
}

}  // namespace
