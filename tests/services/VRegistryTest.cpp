/*
 * Tests the registry reader against hive files in the .reg text format: key and value names
 * matched regardless of case, UTF-8 files with a BOM and UTF-16LE files, KeyException IDs for
 * missing files and keys, for injected open and read faults and for malformed lines, and the
 * per-hive file setting. The fixture points the local-machine hive at a temporary file before each
 * test and clears that setting afterwards. Keys come from OpenKeyFromRoot and are closed through
 * the KeyPtr deleter. On Windows a further test shows that the system registry is read when no
 * file is set.
 */
#include "services/VRegistry.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "platform/FaultInjection.h"
#include "services/TextCodec.h"

namespace {

// Keys are given back through CloseAndRelease rather than delete, so the unique_ptr needs this
// deleter.
struct KeyCloser {
    void operator()(VRegistry::Key* k) const { k->CloseAndRelease(); }
};
using KeyPtr = std::unique_ptr<VRegistry::Key, KeyCloser>;

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE, vtkm_test::Wide(hive_).c_str()); }
    // Passing null restores the default hive setting, so the temporary file does not leak into
    // later tests.
    void TearDown() override { VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE, nullptr); }

    void Write(const std::string& text) { vtkm_test::WriteFile(hive_, text); }
    KeyPtr Open(const wchar_t* path) {
        return KeyPtr(VRegistry::OpenKeyFromRoot(VRegistry::HIVE_LOCAL_MACHINE, path, false));
    }
    // The text of the KeyException that opening `path` throws.
    std::wstring OpenError(const wchar_t* path, std::int32_t expectedId) {
        // Returns the KeyException text after checking its ID. If the open succeeds, the temporary
        // KeyPtr closes the key, the test is marked failed and an empty string is returned.
        try {
            Open(path);
        } catch (const VRegistry::KeyException& e) {
            EXPECT_EQ(e.GetID(), expectedId);
            return e.GetText();
        }
        ADD_FAILURE() << "no KeyException";
        return {};
    }

    vtkm_test::TempDir dir_;
    // Members initialise in declaration order, so dir_ must be declared before the path built from
    // it.
    std::filesystem::path hive_ = dir_ / "machine.reg";
};

TEST_F(RegistryTest, ReadsStringValuesCaseInsensitively) {
    // The file holds a comment line, one key with the full HKEY_LOCAL_MACHINE prefix and one
    // without it, spaces around the equals sign, an @ default value and an empty value.
    Write(
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; configuration of the suite\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Arvel Suite]\r\n"
        "\"KeyStore Path\"=\"/var/lib/arvel/store \\\"a\\\" \\\\ b\"\r\n"
        "\"Key Path\" = \"/etc/arvel/key\"\r\n"
        "@=\"default\"\r\n"
        "\"Empty\"=\"\"\r\n"
        "\r\n"
        "[SOFTWARE\\Other]\r\n"
        "\"Key Path\"=\"elsewhere\"\r\n");
    // The path differs in case from the file and still matches.
    auto key = Open(L"software\\veltrane\\ARVEL SUITE");
    EXPECT_TRUE(key->ValueExists(L"keystore path"));
    EXPECT_TRUE(key->ValueExists(L"KEY PATH"));
    EXPECT_FALSE(key->ValueExists(L"Missing"));
    EXPECT_EQ(key->ReadStringValue(L"KeyStore Path").str(), L"/var/lib/arvel/store \"a\" \\ b");
    EXPECT_EQ(key->ReadStringValue(L"Key Path").str(), L"/etc/arvel/key");
    // The default value (@) is read with an empty name.
    EXPECT_EQ(key->ReadStringValue(L"").str(), L"default");
    EXPECT_EQ(key->ReadStringValue(L"Empty").str(), L"");
    // A missing value makes ValueExists return false but makes a read throw.
    EXPECT_THROW(key->ReadStringValue(L"Missing"), VRegistry::KeyException);

    // A key that only has keys below it exists, without values.
    auto parent = Open(L"SOFTWARE\\Veltrane");
    // The parent has no section of its own in the file but exists because a key below it does.
    EXPECT_FALSE(parent->ValueExists(L"Key Path"));
}

TEST_F(RegistryTest, ReadsUtf8WithBomAndUtf16Files) {
    // EF BB BF is the UTF-8 byte order mark, and C3 A9 is the UTF-8 form of the accented e.
    Write("\xEF\xBB\xBFWindows Registry Editor Version 5.00\n[K]\n\"N\"=\"caf\xC3\xA9\"\n");
    EXPECT_EQ(Open(L"K")->ReadStringValue(L"N").str(), L"caf\u00e9");

    const std::wstring text = L"Windows Registry Editor Version 5.00\r\n[K]\r\n\"N\"=\"\U0001F511\"\r\n";
    std::vector<unsigned char> utf16;
    ASSERT_TRUE(VText::WideToUtf16Le(text, utf16));
    // FF FE marks UTF-16LE. The value is a single character above the basic plane, so the file
    // holds it as a surrogate pair.
    std::string bytes = "\xFF\xFE";
    bytes.append(utf16.begin(), utf16.end());
    Write(bytes);
    EXPECT_EQ(Open(L"K")->ReadStringValue(L"N").str(), L"\U0001F511");
}

TEST_F(RegistryTest, MissingFileAndKeyThrowKeyException) {
    // A missing hive file gives ID 2, and the text names the file.
    EXPECT_NE(OpenError(L"SOFTWARE", 2).find(L"machine.reg"), std::wstring::npos);
    Write("Windows Registry Editor Version 5.00\n[SOFTWARE\\Veltrane]\n");
    // A missing key also gives ID 2, and the text names the key.
    EXPECT_NE(OpenError(L"SOFTWARE\\Veltrane\\Arvel Suite", 2).find(L"Arvel Suite"), std::wstring::npos);
    // A key name that is only a prefix of an existing one is not that key.
    OpenError(L"SOFTWARE\\Velt", 2);
}

// The hive file is read through the platform layer: a refused open or a
// failed read is the KeyException with the failure's Windows code, never a
// hive taken for empty.
TEST_F(RegistryTest, FailedOpenOrReadOfTheHiveThrowsItsErrorCode) {
    // The file itself is valid; only the injected fault makes the open fail. EACCES on open is
    // expected as ID 5 and EIO on read as ID 1117.
    Write("Windows Registry Editor Version 5.00\r\n[SOFTWARE\\Veltrane]\r\n\"A\"=\"b\"\r\n");
    const struct {
        platform::FaultKind kind;
        int err;
        std::int32_t id;
    } cases[] = {
        {platform::FaultKind::Open, EACCES, 5},
        {platform::FaultKind::Read, EIO, 1117},
    };
    for (const auto& c : cases) {
        // The disarm guard lives inside the loop body, so each armed fault is cleared before the
        // next case and before the final open.
        platform::fault::ScopedDisarm disarm;
        platform::fault::Arm(c.kind, 1, c.err);
        EXPECT_NE(OpenError(L"SOFTWARE\\Veltrane", c.id).find(L"machine.reg"), std::wstring::npos);
    }
    // Once the faults are gone, the same file opens and reads normally.
    EXPECT_TRUE(Open(L"SOFTWARE\\Veltrane")->ValueExists(L"A"));
}

// Every malformed file gives ID 13, and the text names the line where reading stopped.
TEST_F(RegistryTest, MalformedFilesNameTheLine) {
    struct Case {
        const char* text;
        const wchar_t* line;
    };
    const Case cases[] = {
        {"REGEDIT4\n[K]\n", L"line 1"},
        {"", L"line 1"},
        {"Windows Registry Editor Version 5.00\n\"N\"=\"v\"\n", L"line 2"},
        {"Windows Registry Editor Version 5.00\n[K]\n\"N\"=dword:00000001\n", L"line 3"},
        {"Windows Registry Editor Version 5.00\n[K]\n\"N\"=\"unterminated\n", L"line 3"},
        {"Windows Registry Editor Version 5.00\n[K]\nN=\"v\"\n", L"line 3"},
        {"Windows Registry Editor Version 5.00\n[K]\n\n\"N\"=\"bad \\n escape\"\n", L"line 4"},
        {"Windows Registry Editor Version 5.00\n[K\n", L"line 2"},
        {"Windows Registry Editor Version 5.00\n[K]\n\"N\"=\"v\" trailing\n", L"line 3"},
    };
    for (const Case& c : cases) {
        Write(c.text);
        const std::wstring text = OpenError(L"K", 13);
        EXPECT_NE(text.find(c.line), std::wstring::npos) << c.text << " -> " << VBase::WideCharToUTF8(text.c_str()).str();
    }
}

TEST_F(RegistryTest, HiveFileSettingDefaultsToTheMachineFile) {
    // With the setting cleared, the hive is the system registry on Windows and a fixed file path
    // elsewhere.
    VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE, nullptr);
#ifdef _WIN32
    // No file: the system registry is the hive.
    EXPECT_EQ(VRegistry::GetHiveFile(VRegistry::HIVE_LOCAL_MACHINE).str(), L"");
#else
    EXPECT_EQ(VRegistry::GetHiveFile(VRegistry::HIVE_LOCAL_MACHINE).str(), L"/etc/vregistry/machine.reg");
#endif
    VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE, L"/x/y.reg");
    EXPECT_EQ(VRegistry::GetHiveFile(VRegistry::HIVE_LOCAL_MACHINE).str(), L"/x/y.reg");
    // A hive number outside the defined hives throws a KeyException instead of opening anything.
    EXPECT_THROW(VRegistry::OpenKeyFromRoot(static_cast<VRegistry::RootHives>(42), L"K", false),
                 VRegistry::KeyException);
}

#ifdef _WIN32
// Without a hive file the Windows registry itself is read; a hive file set
// for the hive takes its place.
TEST(SystemRegistry, IsTheHiveUnlessAFileIsSet) {
    // Adding the process ID to the key name keeps concurrent runs from sharing one key.
    const std::wstring path = L"Software\\VTKeyMgmt-registry-test-" + std::to_wstring(::GetCurrentProcessId());
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    // The byte count includes the terminating NUL: (size + 1) * sizeof(wchar_t).
    const std::wstring value = L"C:\\stores\\keystore.bin";
    ::RegSetValueExW(key, L"KeyStore Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    {
        // The block closes the key before RegDeleteKeyW removes it.
        KeyPtr opened(VRegistry::OpenKeyFromRoot(VRegistry::HIVE_CURRENT_USER, path.c_str(), false));
        EXPECT_TRUE(opened->ValueExists(L"keystore path"));
        EXPECT_EQ(opened->ReadStringValue(L"KEYSTORE PATH").str(), value);
        EXPECT_FALSE(opened->ValueExists(L"Key Path"));
    }
    ::RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
    try {
        // The key is now gone, so opening it must throw ID 2.
        KeyPtr gone(VRegistry::OpenKeyFromRoot(VRegistry::HIVE_CURRENT_USER, path.c_str(), false));
        ADD_FAILURE() << "a missing key opened";
    } catch (const VRegistry::KeyException& e) {
        EXPECT_EQ(e.GetID(), 2);
    }

    vtkm_test::TempDir dir;
    // The path is narrowed by copying each wchar_t into a char, which keeps its text only because
    // the path is ASCII.
    vtkm_test::WriteFile(dir / "user.reg", "Windows Registry Editor Version 5.00\n\n[" +
                                               std::string(path.begin(), path.end()) + "]\n\"Key Path\"=\"k\"\n");
    VRegistry::SetHiveFile(VRegistry::HIVE_CURRENT_USER, vtkm_test::Wide(dir / "user.reg").c_str());
    KeyPtr fromFile(VRegistry::OpenKeyFromRoot(VRegistry::HIVE_CURRENT_USER, path.c_str(), false));
    // The setting is cleared right after the open, yet the key opened from the file still reads
    // the file's value.
    VRegistry::SetHiveFile(VRegistry::HIVE_CURRENT_USER, nullptr);
    EXPECT_EQ(fromFile->ReadStringValue(L"Key Path").str(), L"k");
}
#endif

}  // namespace
