// keymgmt on the key store: init, create-key, delete-key, has-key, list,
// info, change-master-key, paths from the registry, and the failure classes
// of opening and saving a store (exit statuses 3 to 7), each made real: a
// missing or wrong file, a damaged store, a lock held by this (other)
// process, a name the file system refuses.

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <regex>

#include "FileSystem/File.h"
#include "KeyManagement/KeyManager.h"
#include "ToolTestSupport.h"
#include "services/VEncryptor.h"
#include "services/VSerialization.h"
#include "services/encryption/Primitives.h"

namespace keymgmt_test {
namespace {

using vtkm_test::ReadFile;
using vtkm_test::WriteFile;

// The store's leading tag is 22 visible characters plus the terminating NUL. The length 23 is
// given explicitly because building the string from the literal alone would stop at the NUL. Tests
// compare the first 23 bytes of a store file with it.
const std::string kTag("VLTN_KEY_STORE_VER_1.2\0", 23);

// Every field of the GUID is zero except Data1, so small numbers give distinct, predictable ids
// for MakeStore.
GUID Id(std::uint32_t n) {
    GUID g{};
    g.Data1 = n;
    return g;
}

// A path as a JSON string holds it (Windows paths hold backslashes).
std::string JsonText(const std::string& path) {
    // Each backslash and double quote gets a backslash in front, and every other character is
    // copied as it is; for example a\b"c becomes a\\b\"c. Control characters are not escaped, so
    // this suits only the paths these tests build.
    std::string text;
    for (char c : path) {
        if (c == '\\' || c == '"') text.push_back('\\');
        text.push_back(c);
    }
    return text;
}

// Spells Id(n) as the tool prints it: braces, upper-case hex, only the first group nonzero.
// IdText(7) gives {00000007-0000-0000-0000-000000000000}. The listing tests compare the tool's
// output with these strings, so they must match what Guid2String gives for Id(n).
std::string IdText(std::uint32_t n) {
    char text[64];
    std::snprintf(text, sizeof text, "{%08X-0000-0000-0000-000000000000}", n);
    return text;
}

// A store made by a host of the library, with a fixed timestamp, so that the
// tool's output can be compared byte for byte.
void MakeStore(const std::string& store, const std::string& key, const std::vector<std::uint32_t>& ids) {
    // The ASSERT_EQ macros in this void helper only return from MakeStore on failure. The calling
    // test carries on and then fails on its own checks of the store.
    KeyManager::KeyManager* km = nullptr;
    ASSERT_EQ(KeyManager::CreateKeyManager(&km, vtkm_test::Wide(store).c_str(), vtkm_test::Wide(key).c_str()), S_OK);
    ASSERT_EQ(km->Initialize(false), S_OK);
    // A fixed timestamp instead of the current time makes the timestamp lines of list and info the
    // same on every run.
    ASSERT_EQ(km->SetKeyStoreTimestamp(VDataType::DateTime(2024, 5, 1, 12, 0, 0, 7, 0, 0)), S_OK);
    // Keys are created in the order given. ListAndInfoShowTheStoreByteForByte passes 3, 1, 2 and
    // expects the listing to read 1, 2, 3.
    for (std::uint32_t n : ids) {
        const KeyManager::KeyIdentifier identifier{VBase::Guid2String(Id(n)).str(), 1};
        std::uint32_t status = 0;
        std::wstring echoed;
        ASSERT_EQ(km->CreateKey(2, &identifier, &status, &echoed), S_OK);
    }
    km->Release();
}

// ---------------------------------------------------------------------------
// init

#if !defined(_WIN32)  // checks POSIX mode 0600
TEST(KeymgmtInit, CreatesAPrivateKeyFileAndAnEmptyStore) {
    vtkm_test::TempDir dir;
    const std::string store = Str(dir / "keys.store");
    const std::string key = Str(dir / "master.key");
    // With --new-key-file one init run writes both files. Its output names the key file first,
    // then the store.
    const Result r = Tool({"--store", store, "--key-file", key, "init", "--new-key-file"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "created key file '" + key + "' (64 random bytes, mode 0600)\ncreated key store '" + store +
                         "' (no keys)\n");
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // st_mode also holds the file-type bits. Masking with 0777 keeps only the permission bits, so
    // a file created with 0600 compares equal to 0600u.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 64);
    // Even an empty store starts with the full tag, NUL included.
    EXPECT_EQ(ReadFile(store).substr(0, 23), kTag);

    const Result list = Tool({"--store", store, "--key-file", key, "list", "--json"});
    ASSERT_EQ(list.status, 0) << list;
    // An empty store lists as count 0 and an empty keys array, with the JSON object closing right
    // after it.
    EXPECT_NE(list.out.find("\"count\": 0,\n  \"keys\": []\n}\n"), std::string::npos) << list.out;
    // The timestamp is the time of the init, so only its shape is checked: a year in the 2000s,
    // month and day digits, and the T separator.
    EXPECT_TRUE(std::regex_search(list.out, std::regex("\"timestamp\": \"20[0-9][0-9]-[01][0-9]-[0-3][0-9]T")))
        << list.out;

    // Two key files made the same way differ.
    const std::string other = Str(dir / "other.key");
    // A second init writes to its own store and key file. If the key bytes were fixed rather than
    // random, the two key files would compare equal.
    ASSERT_EQ(Tool({"--store", Str(dir / "other.store"), "--key-file", other, "init", "--new-key-file"}).status, 0);
    EXPECT_NE(ReadFile(key), ReadFile(other));
}
#endif

TEST(KeymgmtInit, UsesAnExistingKeyFile) {
    vtkm_test::TempDir dir;
    const std::string store = Str(dir / "keys.store");
    const std::string key = Str(dir / "master.key");
    // The key file has 32 bytes, which is not fewer than the 32 named in the weak-file message, so
    // init is expected to adopt it without --force.
    const std::string bytes(32, 'x');
    WriteKeyFile(key, bytes);
    const Result r = Tool({"--store", store, "--key-file", key, "init"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "created key store '" + store + "' (no keys)\n");
    EXPECT_EQ(r.err, "");
    // Without --new-key-file, init must leave the key file as it was, so its bytes are compared
    // with what was written.
    EXPECT_EQ(ReadFile(key), bytes);
    // The store made under the existing key file opens with it again.
    EXPECT_EQ(Tool({"--store", store, "--key-file", key, "list"}).status, 0);
}

#if !defined(_WIN32)  // POSIX permission bits of the key file
// A key file that is too short to hold a strong master key, or that other
// users may read, is not adopted silently by init or change-master-key.
TEST(KeymgmtInit, WeakOrExposedKeyFilesAreRefusedUnlessForced) {
    // Each case holds a key file's bytes and permission bits, and the reason the tool is expected
    // to give for refusing it.
    struct Case {
        const char* name;
        std::string bytes;
        std::filesystem::perms perms;
        std::string problem;
    };
    using P = std::filesystem::perms;
    // The modes follow from the bits. Owner rw with group r and others r is 0644. Owner rw with
    // group w is 0620. Any group or others bit is enough to be refused.
    const std::vector<Case> cases = {
        {"one byte", "x", P::owner_read | P::owner_write, "holds 1 bytes, fewer than 32"},
        {"readable by all", std::string(64, 'k'), P::owner_read | P::owner_write | P::group_read | P::others_read,
         "has mode 0644: group or others may read or write it (chmod 600 it)"},
        {"writable by group", std::string(64, 'k'), P::owner_read | P::owner_write | P::group_write,
         "has mode 0620: group or others may read or write it (chmod 600 it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtkm_test::TempDir dir;
        const std::string store = Str(dir / "keys.store");
        const std::string key = Str(dir / "master.key");
        WriteFile(key, c.bytes);
        // std::filesystem::permissions replaces all bits by default, so the file ends up with
        // exactly c.perms, whatever mode WriteFile created it with.
        std::filesystem::permissions(key, c.perms);
        const std::string problem = "the key file '" + key + "' " + c.problem;

        Result r = Tool({"--store", store, "--key-file", key, "init"});
        // Status 4 is the key-file class. The message points to --force, and the hex code ends the
        // line, as in every error here.
        EXPECT_EQ(r.status, 4) << r;
        EXPECT_EQ(r.err, "keymgmt: " + problem + "; --force adopts it anyway (0x80070057)\n");
        // The refusal comes before the store is written, so no store exists afterwards.
        EXPECT_FALSE(std::filesystem::exists(store));

        // The same command with --force succeeds in the same directory. This works only because
        // the refused run left no store behind.
        r = Tool({"--store", store, "--key-file", key, "init", "--force"});
        EXPECT_EQ(r.status, 0) << r;
        // rfind(x, 0) == 0 checks that stderr starts with the warning; more lines may follow it.
        EXPECT_EQ(r.err.rfind("keymgmt: warning: " + problem + "; adopted because of --force\n", 0), 0u) << r.err;

        // change-master-key adopting the same file: refused, the store as it was.
        const std::string good = Str(dir / "good.key");
        // A separate store under a good, freshly made key file, so change-master-key can try to
        // move it onto the weak file.
        ASSERT_EQ(Tool({"--store", Str(dir / "other.store"), "--key-file", good, "init", "--new-key-file"}).status, 0);
        const std::string before = ReadFile(Str(dir / "other.store"));
        // change-master-key gets no --force here. It must refuse the weak or exposed file with
        // status 4, and the store bytes saved before are compared afterwards.
        r = Tool({"--store", Str(dir / "other.store"), "--key-file", good, "change-master-key", "--new-key-file", key});
        EXPECT_EQ(r.status, 4) << r;
        EXPECT_EQ(ReadFile(Str(dir / "other.store")), before);
    }
}
#endif

#if !defined(_WIN32)  // POSIX permission bits of the key file
// Every command says so when the key file in use is readable by everyone.
TEST(KeymgmtInit, AnExposedKeyFileInUseIsWarnedAbout) {
    vtkm_test::TempDir dir;
    const std::string store = Str(dir / "keys.store");
    const std::string key = Str(dir / "master.key");
    ASSERT_EQ(Tool({"--store", store, "--key-file", key, "init", "--new-key-file"}).status, 0);
    // The key file was made with 0600. perm_options::add keeps the existing bits and adds
    // others_read, giving 0604 as the message expects.
    std::filesystem::permissions(key, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    // A reading command and a saving command both print the warning and still end with status 0.
    for (const char* command : {"list", "create-key"}) {
        const Result r = Tool({"--store", store, "--key-file", key, command});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "keymgmt: warning: the key file '" + key +
                             "' (mode 0604) is readable by every user (chmod 600 it)\n");
    }
}
#endif

TEST(KeymgmtInit, TheStoreAndTheKeyFileMustBeTwoFiles) {
    vtkm_test::TempDir dir;
    const std::string both = Str(dir / "both");
    // When both options name one path, the tool returns status 2, the usage class. The check comes
    // before either file is made, so the path still does not exist afterwards.
    const Result r = Tool({"--store", both, "--key-file", both, "init", "--new-key-file"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "keymgmt: the key store and the key file must be two files (0x80070057)\n");
    EXPECT_FALSE(std::filesystem::exists(both));
}

// One refused init. setUp prepares the temporary directory, and store is a name relative to it.
// err holds the placeholders S, K and D/ that the loop replaces. leftOver lists every name
// expected in the directory afterwards.
struct InitRefusal {
    const char* name;
    std::function<void(const vtkm_test::TempDir&)> setUp;
    std::string store;  // name in the directory
    bool newKeyFile;
    int status;
    std::string err;  // with S and K for the paths
    // Each case lists at most one name, so the unspecified order of directory_iterator cannot
    // affect the comparison.
    std::vector<std::string> leftOver;
};

TEST(KeymgmtInit, RefusesAndLeavesNothingBehind) {
    // A store name the file system takes, but whose temporary sibling it
    // refuses (too long): the store cannot be written.
    const std::string longName(250, 's');
    // Status 7 means a file already exists or cannot be written, 3 means something is not found,
    // and 4 is for the empty key file. Every case expects nothing on stdout.
    const std::vector<InitRefusal> cases = {
        {"store exists", [](auto& d) { WriteFile(d / "keys.store", "keep"); }, "keys.store", true, 7,
         "keymgmt: 'S' already exists; init never replaces a key store (0x80070050)\n", {"keys.store"}},
        {"key file exists", [](auto& d) { WriteFile(d / "master.key", "keep"); }, "keys.store", true, 7,
         "keymgmt: 'K' already exists; init --new-key-file never replaces a key file (0x80070050)\n", {"master.key"}},
        {"no key file", [](auto&) {}, "keys.store", false, 3,
         "keymgmt: key file 'K' not found (add --new-key-file to create one) (0x80070002)\n", {}},
        {"empty key file", [](auto& d) { WriteFile(d / "master.key", ""); }, "keys.store", false, 4,
         "keymgmt: the key file 'K' is empty (0x80004005)\n", {"master.key"}},
        {"no directory", [](auto&) {}, "none/keys.store", true, 3,
         "keymgmt: the directory 'D/none' does not exist (0x80070002)\n", {}},
        {"store not writable", [](auto&) {}, longName, true, 7,
         "keymgmt: cannot write the key store 'S' (0x80004005)\n", {}},
    };
    for (const InitRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        vtkm_test::TempDir dir;
        // Each case gets a fresh TempDir, so no case sees another's files.
        c.setUp(dir);
        const std::string store = Str(dir / c.store);
        const std::string key = Str(dir / "master.key");
        std::vector<std::string> args = {"--store", store, "--key-file", key, "init"};
        if (c.newKeyFile) args.push_back("--new-key-file");
        const Result r = Tool(args);
        std::string err = c.err;
        // Each placeholder is replaced once, at its first occurrence. 'D/ becomes a quote plus the
        // directory path with a trailing separator, which appending "" to a path adds. For "no
        // directory", 'D/none' becomes the quoted full path of dir/none.
        for (auto [from, to] : {std::pair{std::string("'S'"), "'" + store + "'"},
                                std::pair{std::string("'K'"), "'" + key + "'"},
                                std::pair{std::string("'D/"), "'" + Str(dir.Path() / "")}}) {
            // A message without the placeholder is left unchanged.
            if (const auto at = err.find(from); at != std::string::npos) err.replace(at, from.size(), to);
        }
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        std::vector<std::string> names;
        // The directory is listed after the run to show that a refused init left none of its own
        // files behind.
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, c.leftOver);
        // c.name is a const char*. Converting it to std::string compares the text rather than the
        // pointer.
        if (c.name == std::string("store exists")) {
            EXPECT_EQ(ReadFile(store), "keep");
        }
        if (c.name == std::string("key file exists")) {
            EXPECT_EQ(ReadFile(key), "keep");
        }
    }
}

// ---------------------------------------------------------------------------
// create-key, delete-key, has-key

using KeymgmtKeys = ToolTest;

TEST_F(KeymgmtKeys, CreateKeyPrintsTheIdAndTheStoreHoldsIt) {
    const Result r = Km({"create-key"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    // A created id is random. The regex demands a version 4 UUID in braces and upper case: the
    // third group starts with 4, the fourth with 8, 9, A or B, and one newline follows.
    ASSERT_TRUE(std::regex_match(r.out, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}\n)")))
        << r.out;
    // The id without its trailing newline, as has-key and list expect it.
    const std::string id = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(Km({"has-key", id}).status, 0);
    // list prints each id indented by two spaces on a line of its own.
    EXPECT_NE(Km({"list"}).out.find("\n  " + id + "\n"), std::string::npos);
    EXPECT_NE(Km({"create-key"}).out, r.out);

    // A given id in any accepted spelling is stored and shown in the canonical one.
    const Result given = Km({"create-key", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"});
    ASSERT_EQ(given.status, 0) << given;
    EXPECT_EQ(given.out, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\n");
    EXPECT_EQ(Km({"has-key", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"}).status, 0);
}

TEST_F(KeymgmtKeys, CreateKeyNeverReplacesAKey) {
    const std::string id = NewKey();
    // Data is encrypted under the key first, so the refused replacement can be checked to leave it
    // readable.
    const Result text = Km({"encrypt-string", "--key", id, "still readable"});
    ASSERT_EQ(text.status, 0) << text;
    const std::string before = ReadFile(Store());

    const Result r = Km({"create-key", id});
    // Status 8 means the key already exists. The store file is then compared byte for byte with
    // its earlier contents.
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "keymgmt: key " + id +
                         " already exists; delete it first to replace it (data encrypted with it can then no longer "
                         "be decrypted) (0x80070050)\n");
    EXPECT_EQ(ReadFile(Store()), before);
    // The ciphertext, without its newline, still decrypts to the original text, so the store keeps
    // the first key.
    EXPECT_EQ(Km({"decrypt-string", "--key", id, text.out.substr(0, text.out.size() - 1)}).out, "still readable\n");
}

TEST_F(KeymgmtKeys, DeleteKeyRemovesItOnceThenReportsItMissing) {
    const std::string id = NewKey();
    const std::string kept = NewKey();
    // A successful delete prints nothing on either stream.
    const Result r = Km({"delete-key", id});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // has-key answers 1 for the deleted key and 0 for the key that was kept.
    EXPECT_EQ(Km({"has-key", id}).status, 1);
    EXPECT_EQ(Km({"has-key", kept}).status, 0);

    const std::string before = ReadFile(Store());
    const Result again = Km({"delete-key", id});
    // Deleting a missing key gives status 3, the not-found class, with 0x00000001 in the message,
    // and the store is not rewritten.
    EXPECT_EQ(again.status, 3);
    EXPECT_EQ(again.err, "keymgmt: no key " + id + " in the key store '" + Store() + "' (0x00000001)\n");
    EXPECT_EQ(ReadFile(Store()), before);
}

TEST_F(KeymgmtKeys, HasKeyAnswersWithItsStatusOnly) {
    const std::string id = NewKey();
    // A key that exists gives 0, and IdText(7), expected to be absent, gives 1. Neither prints
    // anything.
    for (const auto& [guid, status] : {std::pair{id, 0}, std::pair{IdText(7), 1}}) {
        const Result r = Km({"has-key", guid});
        EXPECT_EQ(r.status, status) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// ---------------------------------------------------------------------------
// list and info

TEST(KeymgmtListing, ListAndInfoShowTheStoreByteForByte) {
    vtkm_test::TempDir dir;
    const std::string store = Str(dir / "keys.store");
    const std::string key = Str(dir / "master.key");
    WriteKeyFile(key, "a key file");
    // Keys are created in the order 3, 1, 2; every listing below shows them as 1, 2, 3.
    MakeStore(store, key, {3, 1, 2});
    const std::vector<std::string> paths = {"--store", store, "--key-file", key};
    // run puts the store and key-file options in front of args, expects status 0 and an empty
    // stderr, and returns stdout for an exact comparison.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), paths.begin(), paths.end());
        const Result r = Tool(args);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "");
        return r.out;
    };
    // In the text form, labels are padded to one column and the ids are indented by two spaces.
    // The timestamp is MakeStore's fixed value, its seventh argument shown as the milliseconds
    // .007.
    EXPECT_EQ(run({"list"}), "key store  " + store +
                                 "\n"
                                 "tag        VLTN_KEY_STORE_VER_1.2\n"
                                 "timestamp  2024-05-01T12:00:00.007Z\n"
                                 "keys       3\n"
                                 "  " + IdText(1) + "\n  " + IdText(2) + "\n  " + IdText(3) + "\n");
    // In the JSON form, indentation is two spaces, the path is escaped as JsonText does it, ids
    // keep the same sorted order, and a newline follows the closing brace.
    EXPECT_EQ(run({"list", "--json"}), "{\n"
                                       "  \"keyStore\": \"" + JsonText(store) +
                                           "\",\n"
                                           "  \"tag\": \"VLTN_KEY_STORE_VER_1.2\",\n"
                                           "  \"timestamp\": \"2024-05-01T12:00:00.007Z\",\n"
                                           "  \"count\": 3,\n"
                                           "  \"keys\": [\n"
                                           "    \"" + IdText(1) + "\",\n    \"" + IdText(2) + "\",\n    \"" +
                                           IdText(3) + "\"\n  ]\n}\n");
    // info adds the key file, "not used" for the registry hive when no --registry is given, and
    // whether the tag is the current format.
    EXPECT_EQ(run({"info"}), "key store      " + store + "\nkey file       " + key +
                                 "\n"
                                 "registry hive  not used\n"
                                 "format         VLTN_KEY_STORE_VER_1.2 (current)\n"
                                 "keys           3\n"
                                 "timestamp      2024-05-01T12:00:00.007Z\n");
    // In JSON the unused hive is null and the format check is a boolean.
    EXPECT_EQ(run({"info", "--json"}), "{\n  \"keyStore\": \"" + JsonText(store) + "\",\n  \"keyFile\": \"" +
                                           JsonText(key) +
                                           "\",\n"
                                           "  \"registryHive\": null,\n"
                                           "  \"tag\": \"VLTN_KEY_STORE_VER_1.2\",\n"
                                           "  \"formatCurrent\": true,\n"
                                           "  \"keyCount\": 3,\n"
                                           "  \"timestamp\": \"2024-05-01T12:00:00.007Z\"\n}\n");
}

TEST(KeymgmtListing, JsonEscapesPaths) {
    vtkm_test::TempDir dir;
#if defined(_WIN32)  // no quotes in Windows names; backslashes separate
    const std::string store = Str(dir / "a dir" / "keys.store");
    std::filesystem::create_directory(dir / "a dir");
    // On Windows each backslash separator doubles when escaped. The expected text ends with the
    // closing quote, so a match also shows nothing follows the file name.
    const std::string escaped = "\\\\a dir\\\\keys.store\"";
#else
    // The directory name holds a double quote and a backslash, the two path characters JSON must
    // escape.
    std::filesystem::create_directory(dir / "a \"quoted\" \\ dir");
    const std::string store = Str(dir / "a \"quoted\" \\ dir" / "keys.store");
    // Each quote becomes \" and the backslash becomes \\, while the forward-slash separator stays
    // as it is.
    const std::string escaped = "a \\\"quoted\\\" \\\\ dir/keys.store\"";
#endif
    const std::string key = Str(dir / "master.key");
    ASSERT_EQ(Tool({"--store", store, "--key-file", key, "init", "--new-key-file"}).status, 0);
    const Result r = Tool({"--store", store, "--key-file", key, "list", "--json"});
    ASSERT_EQ(r.status, 0) << r;
    // Only the escaped path is searched for; the rest of the output is not compared.
    EXPECT_NE(r.out.find(escaped), std::string::npos) << r.out;
}

TEST(KeymgmtListing, AnOlderStoreIsUpgradedAndTheOperatorToldSo) {
    vtkm_test::TempDir dir;
    const std::string store = Str(dir / "keys.store");
    const std::string key = Str(dir / "master.key");
    // The key file is long enough that doctor, run below, has nothing to say about its length.
    WriteKeyFile(key, "a key file of 32 bytes or more, as doctor wants");
    MakeStore(store, key, {5});
    std::string bytes = ReadFile(store);
    // The older tag also takes 23 bytes. Replacing it in place changes only the tag and leaves the
    // encrypted rest where it was.
    bytes.replace(0, 23, std::string("VLTN_KEY_STORE_VER_1.1\0", 23));
    WriteFile(store, bytes);

    // doctor tells, and leaves the store as it is.
    const Result doctor = Tool({"--store", store, "--key-file", key, "doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor;
    // doctor reports the older format as a note and exits 0. The store bytes are compared
    // afterwards to show it did not upgrade them.
    EXPECT_NE(doctor.out.find("note:    key store: '" + store +
                              "' has the older format VLTN_KEY_STORE_VER_1.1; the next command that opens it "
                              "upgrades it\n"),
              std::string::npos)
        << doctor.out;
    EXPECT_EQ(ReadFile(store), bytes);

    // The first command that opens the older store upgrades it and says so on stderr.
    const Result r = Tool({"--store", store, "--key-file", key, "list"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "keymgmt: upgraded the key store '" + store +
                         "' from VLTN_KEY_STORE_VER_1.1 to VLTN_KEY_STORE_VER_1.2\n");
    // After the upgrade, the listing is expected to hold these fixed ids as well as key 5, so each
    // is searched for instead of comparing the whole output.
    for (const char* id : {"{85C11F56-D6C4-4273-B76D-1AD444F69E23}", "{BDA40E28-AF1E-4EE3-BF7F-CB57BDCC815C}",
                           "{B105EB14-E44B-44FC-85CE-46DA9F6FD88A}"}) {
        EXPECT_NE(r.out.find(id), std::string::npos) << id;
    }
    EXPECT_NE(r.out.find(IdText(5)), std::string::npos);
    // The upgraded store is saved with the current tag.
    EXPECT_EQ(ReadFile(store).substr(0, 23), kTag);
    // A second list prints nothing on stderr, which shows the upgrade was saved and not only done
    // in memory.
    EXPECT_EQ(Tool({"--store", store, "--key-file", key, "list"}).err, "");
}

// ---------------------------------------------------------------------------
// Opening a store: not found (3), wrong key file (4), corrupt (6)

// A store that decrypts under the key file but holds a malformed table.
void MakeMalformedStore(const std::string& store, const std::string& keyFileBytes) {
    // The master key is derived with PBKDF2 over SHA-256 from the key file bytes, with the salt
    // literal and 100000 iterations, into 32 bytes.
    unsigned char master[32];
    // Only the 32 characters are passed as salt; the explicit length leaves out the array's
    // terminating NUL.
    const char salt[] = "3C5E91B07D2F4A68B1E0C9D4F6A2873B";
    using VEncryptor::detail::ByteView;
    // To get past decryption, this derivation must give the same master key the tool derives from
    // the same key file. The test then expects status 6, damaged, and not 4.
    ASSERT_TRUE(VEncryptor::detail::Crypto().Pbkdf2(
        VEncryptor::detail::Digest::kSha256,
        ByteView(reinterpret_cast<const unsigned char*>(keyFileBytes.data()), keyFileBytes.size()),
        ByteView(reinterpret_cast<const unsigned char*>(salt), 32), 100000, master, sizeof master));
    VSerialization::WriteBlockStream* table = VSerialization::CreateSafeWriteBlockStream(nullptr, 1);
    table->BeginBlock(10);
    table->WriteInt32(5);  // five records announced, none follow
    // The unique_ptr owns the contents taken from the stream, and the stream itself is released at
    // once.
    std::unique_ptr<VDataType::Binary> plain(table->GetContents());
    table->Release();
    // The table is encrypted with AES, encryption version 3, under the derived 32-byte key.
    std::unique_ptr<VEncryptor::AESEncryptorDecryptor> aes(
        VEncryptor::CreateAESEncryptorDecryptor(master, 32, VEncryptor::AES_ENCRYPTION_VERSION_3));
    std::size_t length = 0;
    // The ciphertext buffer is released with std::free after its bytes are copied into the file.
    unsigned char* cipher = aes->EncryptBuffer(plain->GetData(), plain->GetSize(), &length);
    ASSERT_NE(cipher, nullptr);
    // A store file is the tag followed directly by the ciphertext.
    WriteFile(store, kTag + std::string(reinterpret_cast<char*>(cipher), length));
    std::free(cipher);
}

TEST(KeymgmtOpen, EachReasonAStoreCannotBeOpenedHasItsClass) {
    struct Case {
        const char* name;
        std::function<void(const std::string& store, const std::string& key)> setUp;
        int status;
        std::string err;  // S = store, K = key file
    };
    // Flips the lowest bit of the last byte. The expected report is the same as for a wrong key
    // file, status 4, whose message names both causes.
    auto flipLastByte = [](const std::string& store, const std::string&) {
        std::string bytes = ReadFile(store);
        bytes.back() ^= 1;
        WriteFile(store, bytes);
    };
    // Status 3 covers a missing store or key file and a store that is a directory. Status 4 covers
    // a key file that is empty or does not open the store. Status 6 covers a file that is no key
    // store or is too short to be one.
    const std::vector<Case> cases = {
        {"no store", [](auto& s, auto&) { std::filesystem::remove(s); }, 3,
         "keymgmt: no key store at 'S' (create one with 'keymgmt init') (0x80070002)\n"},
        {"store is a directory",
         [](auto& s, auto&) {
             std::filesystem::remove(s);
             std::filesystem::create_directory(s);
         },
         3, "keymgmt: the key store 'S' is a directory (0x80070002)\n"},
        {"no key file", [](auto&, auto& k) { std::filesystem::remove(k); }, 3,
         "keymgmt: key file 'K' not found (0x80070002)\n"},
        {"another key file", [](auto&, auto& k) { WriteFile(k, "another key file"); }, 4,
         "keymgmt: the key file 'K' does not open the key store 'S' (another key file, or a damaged store) "
         "(0x80042540)\n"},
        {"empty key file", [](auto&, auto& k) { WriteFile(k, ""); }, 4,
         "keymgmt: the key file 'K' is empty (0x80004005)\n"},
        {"damaged ciphertext", flipLastByte, 4,
         "keymgmt: the key file 'K' does not open the key store 'S' (another key file, or a damaged store) "
         "(0x80042540)\n"},
        {"not a key store", [](auto& s, auto&) { WriteFile(s, std::string(100, 'x')); }, 6,
         "keymgmt: 'S' is not a key store (0x80004005)\n"},
        {"too short", [](auto& s, auto&) { WriteFile(s, "VLTN_KEY"); }, 6,
         "keymgmt: 'S' is too short to be a key store (0x80004005)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtkm_test::TempDir dir;
        const std::string store = Str(dir / "keys.store");
        const std::string key = Str(dir / "master.key");
        WriteKeyFile(key, "a key file");
        // Each case starts from a store with one key under a key file with these exact bytes, and
        // setUp then breaks one of them.
        MakeStore(store, key, {1});
        c.setUp(store, key);
        // The directory case leaves no regular file to read, so the content check is skipped
        // there.
        const bool storeIsFile = std::filesystem::is_regular_file(store);
        const std::string before = storeIsFile ? ReadFile(store) : "";
        // list only reads and create-key would save, yet both must stop at opening with the same
        // status and message.
        for (const char* command : {"list", "create-key"}) {
            const Result r = Tool({"--store", store, "--key-file", key, command});
            std::string err = c.err;
            for (auto [from, to] : {std::pair{std::string("'S'"), "'" + store + "'"},
                                    std::pair{std::string("'K'"), "'" + key + "'"}}) {
                if (const auto at = err.find(from); at != std::string::npos) err.replace(at, from.size(), to);
            }
            EXPECT_EQ(r.status, c.status) << command << "\n" << r;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, err) << command;
        }
        // A failed open leaves the store bytes unchanged.
        if (storeIsFile) {
            EXPECT_EQ(ReadFile(store), before);
        }
    }
}

TEST(KeymgmtOpen, AMalformedTableIsReportedAsDamaged) {
    vtkm_test::TempDir dir;
    const std::string store = Str(dir / "keys.store");
    const std::string key = Str(dir / "master.key");
    WriteKeyFile(key, "a key file");
    // The same bytes as the key file written above, so the tool derives the matching key and
    // reaches the malformed table.
    MakeMalformedStore(store, "a key file");
    const Result r = Tool({"--store", store, "--key-file", key, "list"});
    // Damage found after decryption gives status 6 and, by default, a short message.
    EXPECT_EQ(r.status, 6) << r;
    EXPECT_EQ(r.err, "keymgmt: the key store '" + store + "' is damaged (0x80004005)\n");
    // The library's account only on request, still on one line.
    const Result verbose = Tool({"--store", store, "--key-file", key, "--verbose", "list"});
    EXPECT_EQ(verbose.status, 6) << verbose;
    // --verbose adds the library's account in brackets after "is damaged". Only the start up to
    // the bracket is fixed, because the rest is the library's text.
    EXPECT_EQ(verbose.err.rfind("keymgmt: the key store '" + store + "' is damaged [", 0), 0u) << verbose.err;
    EXPECT_EQ(std::count(verbose.err.begin(), verbose.err.end(), '\n'), 1) << "one line";
}

// ---------------------------------------------------------------------------
// Paths from the registry

#if !defined(_WIN32)  // hive files: the registry is the Windows registry there
TEST(KeymgmtRegistry, PathsNotGivenComeFromTheHiveFile) {
    vtkm_test::TempDir dir;
    const std::string store = Str(dir / "keys.store");
    const std::string key = Str(dir / "master.key");
    WriteKeyFile(key, "a key file");
    MakeStore(store, key, {1, 2});
    const std::string hive = Str(dir / "machine.reg");
    // writeHive writes a registry export with one key section, followed by the given value lines.
    auto writeHive = [&](const std::string& values) {
        WriteFile(hive, "Windows Registry Editor Version 5.00\n\n[SOFTWARE\\Veltrane\\Arvel Suite]\n" + values);
    };
    writeHive("\"KeyStore Path\"=\"" + store + "\"\n\"Key Path\"=\"" + key + "\"\n");

    const Result fromRegistry = Tool({"--registry", hive, "list"});
    ASSERT_EQ(fromRegistry.status, 0) << fromRegistry;
    // With both paths in the hive, list with only --registry must print exactly what list prints
    // with both paths given.
    EXPECT_EQ(fromRegistry.out, Tool({"--store", store, "--key-file", key, "list"}).out);
    // A path given on the command line wins over the registry's.
    WriteFile(dir / "other.key", "other");
    // Status 4 shows that the key file given on the command line, not the hive's, was tried
    // against the store.
    EXPECT_EQ(Tool({"--registry", hive, "--key-file", Str(dir / "other.key"), "list"}).status, 4);
    const Result info = Tool({"--registry", hive, "info"});
    // info names the hive in use.
    EXPECT_NE(info.out.find("registry hive  " + hive + "\n"), std::string::npos) << info;

    struct Case {
        std::function<void()> setUp;
        std::string errStart;
    };
    const std::string lead = "keymgmt: no --store given, and the registry (hive '" + hive + "') ";
    // The cases are a missing value, an empty value, a hive without the section, a file that is
    // not a hive, and no file at all. Each must give status 3 and one line of stderr. The first
    // two are matched in full, the others only up to "gives none: ".
    const std::vector<Case> cases = {
        {[&] { writeHive("\"Key Path\"=\"" + key + "\"\n"); }, lead + "has no value \"KeyStore Path\" (0x80004005)\n"},
        {[&] { writeHive("\"KeyStore Path\"=\"\"\n"); }, lead + "has an empty value \"KeyStore Path\" (0x80004005)\n"},
        {[&] { WriteFile(hive, "Windows Registry Editor Version 5.00\n[SOFTWARE\\Other]\n"); }, lead + "gives none: "},
        {[&] { WriteFile(hive, "not a hive\n"); }, lead + "gives none: "},
        {[&] { std::filesystem::remove(hive); }, lead + "gives none: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errStart);
        // setUp rewrites the whole hive or removes it, so no case depends on the one before.
        c.setUp();
        const Result r = Tool({"--registry", hive, "list"});
        EXPECT_EQ(r.status, 3) << r;
        EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}
#endif

// ---------------------------------------------------------------------------
// Another process holds the store (5)

TEST_F(KeymgmtKeys, ASaveRefusedByAnotherProcesssLockLeavesTheStore) {
    // This key is the one delete-key tries to remove in the locked rounds and that has-key then
    // reads.
    const std::string id = NewKey();
    const std::string newKey = Path("new.key");
    // The test process holds the store with an exclusive lock through a writable file in one round
    // and a shared lock through a readable file in the other. Saving must be refused in both
    // rounds.
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive lock" : "shared lock");
        const std::string before = ReadFile(Store());
        // This test process is the other process: its lock belongs to its
        // own open file.
        VFileSystem::WriteableFilePtr writer;
        VFileSystem::ReadableFilePtr reader;
        if (exclusive) {
            writer = VFileSystem::CreateWriteableFile(vtkm_test::Wide(Store()).c_str(), VFileSystem::KeepOnDestroy);
            ASSERT_TRUE(writer->Lock(true));
        } else {
            reader = VFileSystem::CreateReadableFile(vtkm_test::Wide(Store()).c_str());
            ASSERT_TRUE(reader->Lock(true));
        }
        const std::string err =
            "keymgmt: the key store '" + Store() + "' is locked by another process; it was left as it was (0x80004005)\n";
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"create-key"}, {"delete-key", id}, {"change-master-key", "--new-key-file", newKey}}) {
            SCOPED_TRACE(args[0]);
            // --wait 0 makes the command give up on the lock at once; later runs allow longer
            // waits.
            std::vector<std::string> noWait = {"--wait", "0"};
            noWait.insert(noWait.end(), args.begin(), args.end());
            const Result r = Km(noWait);
            // Each of the three saving commands gets status 5, busy, and prints nothing on stdout.
            EXPECT_EQ(r.status, 5) << r;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, err);
        }
        EXPECT_EQ(ReadFile(Store()), before);
        // change-master-key would have created new.key; after the refused save it must not exist.
        EXPECT_FALSE(std::filesystem::exists(newKey)) << "a key file made for a refused change is removed";
        // Reading goes on while another process holds the store.
        EXPECT_EQ(Km({"has-key", id}).status, 0);
        // Only the exclusive round sets writer; closing it here ends that lock.
        if (writer) writer->Close();
    }
    // After both rounds the store can be saved again.
    EXPECT_EQ(Km({"create-key"}).status, 0) << "saves work again once the lock is gone";

    // With time to wait, a command outlasts a lock that goes away.
    VFileSystem::WriteableFilePtr writer =
        VFileSystem::CreateWriteableFile(vtkm_test::Wide(Store()).c_str(), VFileSystem::KeepOnDestroy);
    ASSERT_TRUE(writer->Lock(true));
    RunOptions options;
    // whileRunning gets the tool's process id and runs while the tool runs. It keeps the lock for
    // 300 ms, then closes the writer and frees the store.
    options.whileRunning = [&](ProcessId) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer->Close();
    };
    // With up to 60 seconds allowed, create-key waits out the 300 ms lock and succeeds.
    const Result r = Km({"--wait", "60", "create-key"}, options);
    EXPECT_EQ(r.status, 0) << r;
}

#if !defined(_WIN32)  // fork()ed processes
// Three processes creating keys at once all succeed when they may wait:
// each refused or outdated save is redone on the store as it is now.
TEST_F(KeymgmtKeys, ConcurrentCreateKeyWithWaitAllSucceed) {
    // Three children with eight create-key runs each must leave 24 keys in the store.
    constexpr int kProcesses = 3;
    constexpr int kKeysEach = 8;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Every child runs its create-key commands on the same store as the others.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kKeysEach; ++i) {
                // A wait of 120 lets each run outlast the other processes' locks instead of
                // failing with status 5.
                if (Km({"--wait", "120", "create-key"}).status != 0) ++failures;
            }
            ::_exit(failures);
        }
        // The parent only records the pid and forks the next child, so all three children run at
        // once.
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child's exit status is its count of failed runs, so 0 means all eight succeeded.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed create-key runs: " << WEXITSTATUS(status);
    }
    const Result list = Km({"list"});
    // The count of 24 is checked in list's text form. It shows no process's save dropped keys
    // another had added.
    EXPECT_NE(list.out.find("keys       " + std::to_string(kProcesses * kKeysEach) + "\n"), std::string::npos)
        << list.out;
}
#endif

TEST_F(KeymgmtKeys, ASaveTheFileSystemRefusesLeavesTheStore) {
    // A store name the file system takes, but whose temporary sibling, where
    // a save writes first, it refuses as too long.
    const std::string store = Path(std::string(250, 's').c_str());
    // The fixture's store moves to the long name, so it is still a valid store under the fixture's
    // key file.
    std::filesystem::rename(Store(), store);
    const std::string before = ReadFile(store);
    const Result r = Tool({"--store", store, "--key-file", KeyFile(), "create-key"});
    // Status 7 means the save could not be written, and the store keeps its bytes.
    EXPECT_EQ(r.status, 7) << r;
    EXPECT_EQ(r.out, "");
#if defined(_WIN32)  // the system's reason differs between Windows versions and Wine
    // On Windows only the start and the end of the message are fixed, with some reason text
    // between them.
    const std::string head = "keymgmt: cannot save the key store '" + store + "': ";
    const std::string tail = "; it was left as it was (0x80004005)\n";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.size() > head.size() + tail.size() && r.err.ends_with(tail)) << r.err;
#else
    // Elsewhere the reason is the system's text for a name that is too long, as strerror gives it
    // for ENAMETOOLONG.
    EXPECT_EQ(r.err,
              "keymgmt: cannot save the key store '" + store + "': File name too long; it was left as it was (0x80004005)\n");
#endif
    EXPECT_EQ(ReadFile(store), before);
}

// ---------------------------------------------------------------------------
// change-master-key

TEST_F(KeymgmtKeys, ChangeMasterKeyInPlaceMovesEveryKeyToTheNewKeyFile) {
    const std::string id = NewKey();
    // This ciphertext is made under the old key file, to be decrypted after the change.
    const Result text = Km({"encrypt-string", "--key", id, "under the old key file"});
    const std::string newKey = Path("new.key");

    // new.key does not exist yet, so the command first creates it with 64 random bytes and mode
    // 0600, and then the store is rewritten to open with it.
    const Result r = Km({"change-master-key", "--new-key-file", newKey});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "created key file '" + newKey + "' (64 random bytes, mode 0600)\nthe key store '" + Store() +
                         "' (1 key) now opens with the key file '" + newKey + "' only\n");
    EXPECT_EQ(r.err, "");
    // Status 4 shows that the old key file no longer opens the changed store.
    EXPECT_EQ(Km({"list"}).status, 4) << "the old key file no longer opens the store";
    // The same key id decrypts the old ciphertext under the new key file, so the keys themselves
    // were carried over unchanged.
    const Result decrypted = Tool({"--store", Store(), "--key-file", newKey, "decrypt-string", "--key", id,
                                  text.out.substr(0, text.out.size() - 1)});
    EXPECT_EQ(decrypted.out, "under the old key file\n") << decrypted;

    // An existing key file is used as it is.
    const Result back = Tool({"--store", Store(), "--key-file", newKey, "change-master-key", "--new-key-file", KeyFile()});
    ASSERT_EQ(back.status, 0) << back;
    EXPECT_EQ(back.out, "the key store '" + Store() + "' (1 key) now opens with the key file '" + KeyFile() + "' only\n");
    EXPECT_EQ(Km({"has-key", id}).status, 0);
}

TEST_F(KeymgmtKeys, ChangeMasterKeyToANewStoreLeavesTheOldOne) {
    const std::string id = NewKey();
    // A second key, so the message reads "2 keys".
    NewKey();
    const std::string before = ReadFile(Store());
    const std::string newKey = Path("new.key");
    const std::string newStore = Path("new.store");
    // The new key file exists before the change and is used as it is.
    WriteKeyFile(newKey, "the new key file, 32 bytes or more");

    const Result r = Km({"change-master-key", "--new-key-file", newKey, "--new-store", newStore});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "wrote the key store '" + newStore + "' (2 keys) under the key file '" + newKey + "'; '" +
                         Store() + "' is unchanged and still opens with '" + KeyFile() + "'\n");
    // With --new-store, the old store keeps its bytes and still opens under the old key file.
    EXPECT_EQ(ReadFile(Store()), before);
    const Result oldList = Km({"list", "--json"});
    const Result newList = Tool({"--store", newStore, "--key-file", newKey, "list", "--json"});
    ASSERT_EQ(newList.status, 0) << newList;
    // From the "tag" member on, the JSON of both stores is the same, so tag, timestamp, count and
    // ids were all copied. Only the path before it differs.
    EXPECT_EQ(newList.out.substr(newList.out.find("\"tag\"")), oldList.out.substr(oldList.out.find("\"tag\"")));
    // Status 4 shows the new store does not open under the old key file.
    EXPECT_EQ(Tool({"--store", newStore, "--key-file", KeyFile(), "list"}).status, 4);
}

TEST_F(KeymgmtKeys, ChangeMasterKeyRefusals) {
    NewKey();
    const std::string before = ReadFile(Store());
    // Fixtures for the refusals: an empty key file, an existing file at a --new-store path, and a
    // directory at a key file path.
    WriteFile(Path("empty.key"), "");
    WriteFile(Path("taken.store"), "taken");
    std::filesystem::create_directory(Path("dir.key"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Status 4 is for the empty key file, 2 for usage errors, 7 when --new-store names an existing
    // file, and 3 when a parent directory is missing. The "./" spelling names the store through a
    // different string and is still refused.
    const std::vector<Case> cases = {
        {{"--new-key-file", Path("empty.key")}, 4,
         "keymgmt: the key file '" + Path("empty.key") + "' is empty (0x80004005)\n"},
        {{"--new-key-file", Path("dir.key")}, 2,
         "keymgmt: --new-key-file '" + Path("dir.key") + "' is a directory (0x80070057)\n"},
        {{"--new-key-file", Path("unused.key"), "--new-store", Path("taken.store")}, 7,
         "keymgmt: '" + Path("taken.store") + "' already exists; --new-store never replaces a file (0x80070050)\n"},
        {{"--new-key-file", Path("unused.key"), "--new-store", Path("none/new.store")}, 3,
         "keymgmt: the directory '" + Path("none") + "' does not exist (0x80070002)\n"},
        {{"--new-key-file", Path("none/new.key")}, 3,
         "keymgmt: the directory '" + Path("none") + "' does not exist (0x80070002)\n"},
        // The save would overwrite the very key file it was encrypted under.
        {{"--new-key-file", Path("./keys.store")}, 2, "keymgmt: the new key file must not be the key store (0x80070057)\n"},
        {{"--new-key-file", Path("unused.key"), "--new-store", Path("unused.key")}, 2,
         "keymgmt: the new key file must not be the key store (0x80070057)\n"},
    };
    for (const Case& c : cases) {
        // c.args[1] is the --new-key-file path, which names each case in the trace.
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"change-master-key"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Km(args);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // After every refusal, the store keeps its bytes, unused.key was never created, and
        // taken.store is untouched.
        EXPECT_EQ(ReadFile(Store()), before);
        EXPECT_FALSE(std::filesystem::exists(Path("unused.key")));
        EXPECT_EQ(ReadFile(Path("taken.store")), "taken");
    }
    // After all the refusals, the store still opens under the original key file.
    EXPECT_EQ(Km({"list"}).status, 0);
}

}  // namespace
}  // namespace keymgmt_test
