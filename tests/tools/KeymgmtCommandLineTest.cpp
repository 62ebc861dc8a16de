// The command line itself: manual pages, usage errors, --version, global
// options after the command, and a standard output that cannot be written.

#include <gtest/gtest.h>

#include "ToolTestSupport.h"

namespace keymgmt_test {
namespace {

// Every command the tool offers; each must be listed on the tool's page and must have a page of
// its own.
const std::vector<std::string> kCommands = {
    "init",           "create-key",     "delete-key",   "has-key",      "list",
    "info",           "change-master-key", "encrypt-string", "decrypt-string", "encrypt-file",
    "encrypt-stream", "decrypt-file",   "is-encrypted",
};

TEST(KeymgmtHelp, EveryCommandHasAManualPage) {
    const Result tool = Tool({"--help"});
    ASSERT_EQ(tool.status, 0) << tool;
    EXPECT_EQ(tool.err, "");
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // the NAME section.
    EXPECT_EQ(tool.out.rfind("NAME\n       keymgmt - ", 0), 0u) << tool.out;
    for (const char* section : {"\nSYNOPSIS\n", "\nGLOBAL OPTIONS\n", "\nCOMMANDS\n", "\nEXIT STATUS\n", "\nNOTES\n"}) {
        EXPECT_NE(tool.out.find(section), std::string::npos) << section;
    }
    // The page must say outright that these two commands are left out.
    EXPECT_NE(tool.out.find("disable-encryption and enable-encryption are not offered"), std::string::npos);

    for (const std::string& command : kCommands) {
        SCOPED_TRACE(command);
        // The seven-space indent after a newline and the trailing space require the whole command
        // name at the start of a line, not just any mention of it.
        EXPECT_NE(tool.out.find("\n       " + command + " "), std::string::npos) << "not listed on the tool's page";
        // Help wins over missing required arguments.
        const Result page = Tool({command, "--help"});
        ASSERT_EQ(page.status, 0) << page;
        EXPECT_EQ(page.err, "");
        EXPECT_EQ(page.out.rfind("NAME\n       keymgmt " + command + " - ", 0), 0u) << page.out;
        EXPECT_NE(page.out.find("\nSYNOPSIS\n       keymgmt "), std::string::npos);
        EXPECT_NE(page.out.find("\nDESCRIPTION\n"), std::string::npos);
        EXPECT_NE(page.out.find("\nEXIT STATUS\n       0   success"), std::string::npos);
        // -h before the command must give exactly the same page as --help after it.
        EXPECT_EQ(Tool({"-h", command}).out, page.out);
    }
}

TEST(KeymgmtHelp, VersionIsOneLine) {
    const Result r = Tool({"--version"});
    EXPECT_EQ(r.status, 0);
    // The whole output is one line: the tool name, its version and a newline.
    EXPECT_EQ(r.out, "keymgmt 0.1.0\n");
    EXPECT_EQ(r.err, "");
}

// A command line and the exact text it must print on standard error.
struct UsageCase {
    std::vector<std::string> args;
    std::string err;
};

// Every usage error exits 2, prints nothing on standard output and prints one line on standard
// error ending in 0x80070057.
TEST(KeymgmtUsage, BadCommandLinesExitTwoWithOneLine) {
    // A well-formed key id; the case with a trailing space below shows that arguments are not
    // trimmed before parsing.
    const std::string g = "{00000001-0000-0000-0000-000000000000}";
    const std::vector<UsageCase> cases = {
        {{}, "keymgmt: no command given; see 'keymgmt --help' (0x80070057)\n"},
        {{"bogus"}, "keymgmt: unknown command 'bogus'; see 'keymgmt --help' (0x80070057)\n"},
        {{"delete-key"}, "keymgmt: GUID is required; see 'keymgmt delete-key --help' (0x80070057)\n"},
        {{"has-key", "nope"},
         "keymgmt: 'nope' is not a key id (expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}) (0x80070057)\n"},
        {{"has-key", g + " "},
         "keymgmt: '" + g + " ' is not a key id (expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}) (0x80070057)\n"},
        {{"encrypt-file", "--key", g, "in"}, "keymgmt: OUT is required; see 'keymgmt encrypt-file --help' (0x80070057)\n"},
        {{"encrypt-string", "x"}, "keymgmt: --key is required; see 'keymgmt encrypt-string --help' (0x80070057)\n"},
        {{"change-master-key"},
         "keymgmt: --new-key-file is required; see 'keymgmt change-master-key --help' (0x80070057)\n"},
        {{"list", "--bogus"},
         "keymgmt: The following argument was not expected: --bogus; see 'keymgmt list --help' (0x80070057)\n"},
        {{"delete-key", g, g}, "keymgmt: The following argument was not expected: " + g +
                                   "; see 'keymgmt delete-key --help' (0x80070057)\n"},
        {{"--store", "", "--key-file", "k", "list"}, "keymgmt: --store is an empty path (0x80070057)\n"},
#if !defined(_WIN32)  // a Windows command line is UTF-16: bytes that are not UTF-8 cannot reach the tool
        {{"--store", "s\xff", "--key-file", "k", "list"}, "keymgmt: --store is not a valid UTF-8 path (0x80070057)\n"},
#endif
        {{"--store"}, "keymgmt: --store: 1 required TEXT missing; see 'keymgmt --help' (0x80070057)\n"},
    };
    for (const UsageCase& c : cases) {
        std::string shown;
        // Brackets make empty arguments visible in a failure message: {"--store", ""} shows as
        // "[--store] [] ".
        for (const std::string& a : c.args) shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        const Result r = Tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

#if defined(_WIN32)
// A Windows command line is UTF-16 and may hold a lone surrogate, which no
// UTF-8 text can: the tool refuses the argument as bad usage with its
// position, before it touches a file (the twin of the POSIX case above whose
// argument is not UTF-8).
TEST(KeymgmtUsage, AnArgumentWithALoneSurrogateExitsTwoWithOneLine) {
    // Only "in" is created before the tool runs, so the final check can show that a refused
    // command line creates no file.
    vtkm_test::TempDir dir;
    const std::wstring store = (dir / "keys.store").wstring();
    const std::wstring key = (dir / "master.key").wstring();
    const std::wstring g = L"{00000001-0000-0000-0000-000000000000}";
    vtkm_test::WriteFile(dir / "in", "plain");
    const std::wstring in = (dir / "in").wstring();
    struct Case {
        std::vector<std::wstring> args;
        int position;  // of the bad argument, the program's name being 0
    };
    // Positions count from the program's name: in the third case --store is 1, store 2, --key-file
    // 3, key 4, encrypt-string 5, --key 6, g 7, and the secret 8.
    const Case cases[] = {
        {{L"--store", store + L"\xD800", L"--key-file", key, L"init", L"--new-key-file"}, 2},
        {{L"--store", store, L"--key-file", key + L"\xDC00" L"x", L"init", L"--new-key-file"}, 4},
        {{L"--store", store, L"--key-file", key, L"encrypt-string", L"--key", g, L"a \xDFFF secret"}, 8},
        {{L"--store", store, L"--key-file", key, L"encrypt-file", L"--key", g, in, (dir / "out").wstring() + L"\xD83D"},
         9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        const Result r = ToolUtf16(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "keymgmt: argument " + std::to_string(c.position) + " is not valid Unicode text (0x80070057)\n");
        std::vector<std::string> names;
        // After each refused run the directory must still hold only "in": no store, key or output
        // has been made.
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) names.push_back(Str(entry.path().filename()));
        EXPECT_EQ(names, std::vector<std::string>{"in"}) << "nothing is created";
    }
}
#endif

// Global options are placed after the command name on both calls, and both must still be accepted.
TEST(KeymgmtOutput, GlobalOptionsMayFollowTheCommand) {
    vtkm_test::TempDir dir;
    const std::string store = Str(dir / "s");
    const std::string key = Str(dir / "k");
    ASSERT_EQ(Tool({"init", "--new-key-file", "--store", store, "--key-file", key}).status, 0);
    const Result r = Tool({"list", "--json", "--key-file", key, "--store", store});
    EXPECT_EQ(r.status, 0) << r;
    // A store just created by init holds no keys, so the JSON listing reports a count of 0.
    EXPECT_NE(r.out.find("\"count\": 0"), std::string::npos) << r.out;
}

TEST(KeymgmtOutput, AnOutputThatCannotBeWrittenIsAFailure) {
    RunOptions full;
    full.stdoutTo = FullDevice();
    // FullDevice returns an empty path where no device fails every write, and then the test is
    // skipped.
    if (full.stdoutTo->empty()) GTEST_SKIP() << "no full device here (Windows outside Wine)";
    vtkm_test::TempDir dir;
    const std::string store = Str(dir / "s");
    const std::string key = Str(dir / "k");
    ASSERT_EQ(Tool({"--store", store, "--key-file", key, "init", "--new-key-file"}).status, 0);
    const Result r = Tool({"--store", store, "--key-file", key, "list"}, full);
    // A list whose standard output cannot be written exits 7 with code 0x80004005, and does not
    // report success.
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "keymgmt: cannot write to standard output (0x80004005)\n");
}

}  // namespace
}  // namespace keymgmt_test
