// How keymgmt tells a failed save apart, on the tool's own store code: a
// save refused because another process saved the store after this one read
// it is "busy" (exit status 5), not an unexplained failure. The race is made
// real by letting a forked process save between the two steps, which a
// subprocess run of the tool cannot reach.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tools/keymgmt/Failure.h"
#include "tools/keymgmt/Store.h"

namespace {

HRESULT CreateKey(KeyManager::KeyManager& km, std::uint32_t n) {
    GUID id{};
    id.Data1 = n;
    const KeyManager::KeyIdentifier identifier{VBase::Guid2String(id).str(), 1};
    std::uint32_t status = 0;
    std::wstring echoed;
    return km.CreateKey(2, &identifier, &status, &echoed);
}

TEST(KeymgmtDiagnosis, ASaveAfterAnotherProcessSavedIsBusy) {
    vtkm_test::TempDir dir;
    const std::string store = (dir / "keys.store").string();
    const std::string key = (dir / "master.key").string();
    vtkm_test::WriteFile(key, "a key file");
    {
        KeyManager::KeyManager* km = nullptr;
        ASSERT_EQ(KeyManager::CreateKeyManager(&km, vtkm_test::Wide(store).c_str(), vtkm_test::Wide(key).c_str()),
                  S_OK);
        ASSERT_EQ(km->Initialize(false), S_OK);
        ASSERT_EQ(km->SetKeyStoreTimestamp(VDataType::DateTime::NowUtc()), S_OK);
        ASSERT_EQ(CreateKey(*km, 1), S_OK);
        km->Release();
    }

    const keymgmt::Store opened = keymgmt::Store::Open({store, key, ""});

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        KeyManager::KeyManager* km = nullptr;
        KeyManager::CreateKeyManager(&km, vtkm_test::Wide(store).c_str(), vtkm_test::Wide(key).c_str());
        const bool saved = SUCCEEDED(km->Initialize(true)) && CreateKey(*km, 2) == S_OK;
        ::_exit(saved ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string saved = vtkm_test::ReadFile(store);

    const HRESULT hr = CreateKey(opened.Km(), 3);
    ASSERT_TRUE(FAILED(hr)) << "the key manager refuses to overwrite a store saved by another process";
    try {
        opened.SaveFailed(hr);
        FAIL() << "SaveFailed returned";
    } catch (const keymgmt::Failure& failure) {
        EXPECT_EQ(failure.GetExit(), keymgmt::Exit::Busy);
        EXPECT_EQ(std::string(failure.what()),
                  "the key store '" + store +
                      "' was changed by another process meanwhile; it was left as it was, run the command again");
        EXPECT_EQ(failure.GetCode(), E_FAIL);
    }
    EXPECT_EQ(vtkm_test::ReadFile(store), saved);
}

}  // namespace
