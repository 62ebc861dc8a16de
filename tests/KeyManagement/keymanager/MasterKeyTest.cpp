// The master key: known answers of the derivation from the key file's raw
// bytes, and what a key file that cannot be used leaves behind.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <string>

#include "KeyManagerTestSupport.h"
#include "platform/Error.h"

namespace {

using namespace km_test;

std::string MasterKeyHex(const KmPtr& km) {
    const VSecret::Bytes* master = Impl(km)->GetMasterKey();
    if (!master) return "none";
    return vtkm_test::ToHex(master->GetData(), master->GetSize());
}

// Values computed with an independent PBKDF2-HMAC-SHA256 (salt
// "3C5E91B07D2F4A68B1E0C9D4F6A2873B" as 32 characters, 100000 iterations).
TEST(MasterKey, KnownAnswersOverTheRawKeyFileBytes) {
    std::string large;
    for (int i = 0; i < 76800; ++i) large.push_back(static_cast<char>(i % 256));
    const struct {
        std::string keyFile;
        const char* masterKey;
        const char* what;
    } cases[] = {
        {"password", "085585f31240889ec9ccef074fc9f3499e8c7eb549bb8288e0d82e3b5b5621b5", "eight bytes"},
        {"A", "ed810de001b32e71e74d95c87df774f230dae7055ee34e04eadc4b5d8d14d908", "one byte"},
        {std::string(1, '\0'), "9130a52e7b2880dc17002987491bb262977dd086aed4243cc261fb7e60189faf", "one zero byte"},
        {"password\n", "262174599f587b3f10c0e3c2e2fc18afca6f72a6cc5a4f25a19ba6e6bfbd393d",
         "a line feed is part of the key, nothing is trimmed"},
        {large, "e25e5568f726ee268794c0266c4f0bc373c6fe8ddbd70cc06fb267093f024843",
         "75 KiB of binary bytes, read whole"},
    };
    StoreDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.WriteKeyFile(c.keyFile);
        KmPtr km = dir.Km();
        ASSERT_EQ(km->Initialize(false), S_OK);
        EXPECT_EQ(MasterKeyHex(km), c.masterKey);
        EXPECT_FALSE(std::filesystem::exists(dir.Store())) << "deriving writes nothing";
    }
}

#if !defined(_WIN32)  // a FIFO as key file
TEST(MasterKey, AKeyFileThatCannotBeUsedFailsAndKeepsThePreviousMasterKey) {
    StoreDir dir;
    auto keys = dir.MakeStore({NewId(), NewId()});
    std::string store = dir.StoreBytes();
    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(true), S_OK);
    const std::string master = MasterKeyHex(km);
    ASSERT_EQ(master, kPasswordMasterKeyHex);

    const struct {
        const char* what;
        std::function<void()> damage;
        std::uint32_t systemError;
    } cases[] = {
        {"empty key file", [&] { dir.WriteKeyFile(""); }, 0},
        {"missing key file", [&] { std::filesystem::remove(dir.KeyFile()); }, platform::kErrorFileNotFound},
        {"a directory where the key file should be",
         [&] {
             std::filesystem::remove(dir.KeyFile());
             std::filesystem::create_directory(dir.KeyFile());
         },
         platform::kErrorAccessDenied},
        {"a FIFO where the key file should be",
         [&] {
             std::filesystem::remove(dir.KeyFile());
             ASSERT_EQ(::mkfifo(dir.KeyFile().c_str(), 0600), 0);
         },
         platform::kErrorNotSupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        // A FIFO is refused at once, never waited on for a writer.
        EXPECT_EQ(km->Initialize(true), E_FAIL);
        FailureInfo failure;
        ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, FailureInfo::Cause::KeyFile);
        EXPECT_EQ(failure.path, dir.KeyFile().wstring());
        EXPECT_EQ(failure.systemError, c.systemError);
        EXPECT_EQ(MasterKeyHex(km), master);
        EXPECT_EQ(AllKeys(km.get()), keys) << "the table stays as loaded";
        // The configured key file no longer yields the master key in force:
        // no save writes the store under it.
        EXPECT_EQ(Create(km.get(), NewId()), E_FAIL);
        ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, FailureInfo::Cause::KeyFile);
        EXPECT_EQ(dir.StoreBytes(), store);
        std::filesystem::remove_all(dir.KeyFile());
        dir.WriteKeyFile(kPassword);
        // The same key file again: saves go through without a new Initialize.
        const std::wstring id = NewId();
        ASSERT_EQ(Create(km.get(), id), S_OK);
        keys[id] = *Get(km.get(), id);
        ASSERT_EQ(km->Initialize(true), S_OK);
        EXPECT_EQ(AllKeys(km.get()), keys);
        store = dir.StoreBytes();
    }

    // A fresh key manager whose key file is unusable has no master key at all.
    dir.WriteKeyFile("");
    KmPtr fresh = dir.Km();
    EXPECT_EQ(fresh->Initialize(false), E_FAIL);
    EXPECT_EQ(MasterKeyHex(fresh), "none");
    EXPECT_EQ(Create(fresh.get(), NewId()), E_FAIL) << "not initialised";
}
#endif

TEST(MasterKey, AKeyFileDifferingInOneByteOpensNothing) {
    StoreDir dir;
    dir.MakeStore({NewId()});
    dir.WriteKeyFile("passwore");
    KmPtr km = dir.Km();
    EXPECT_EQ(km->Initialize(true), E_KEYSTORE_DECRYPT);
    EXPECT_NE(MasterKeyHex(km), kPasswordMasterKeyHex);
    EXPECT_FALSE(Timestamp(km.get()));
}

}  // namespace
