// keymgmt's outputs and inputs other than plain files (standard input and
// output, pipes, FIFOs, devices, links), the private temporaries and what a
// replaced file keeps, and the commands that pass plaintext only through
// memory: verify, rewrap, rewrap-string and decrypt-file without --key.

#if !defined(_WIN32)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "FileSystem/File.h"
#include "ToolTestSupport.h"

namespace keymgmt_test {
namespace {

using vtkm_test::ReadFile;
using vtkm_test::WriteFile;

#if !defined(_WIN32)
constexpr uid_t kNobody = 65534;
#endif

// The child's peak resident set that shows memory bounded by pieces, not by
// the data. A sanitizer's allocator keeps freed memory in quarantine, so
// only the plain build can show it.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBoundedPeakKb = 1L << 30;
constexpr long kFilePeakKb = 1L << 30;
#else
constexpr long kBoundedPeakKb = 64 * 1024;
// Files in and out: what a file command may take beyond a command that moves
// no data (whose peak includes this process's at the fork).
constexpr long kFilePeakKb = 8 * 1024;
#endif

// What encrypt-stream holds in memory of a pipe encrypted into a stream OUT;
// beyond it, the pipe goes through a spool in the temporary directory.
constexpr std::size_t kHeldLimit = 2 * 1048576;

// Whether two files hold the same bytes, read piece by piece: this process
// stays small, since a child's peak counts from the fork.
bool SameBytes(const std::string& a, const std::string& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    while (first && second) {
        first.read(x.data(), static_cast<std::streamsize>(x.size()));
        second.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (first.gcount() != second.gcount() || !std::equal(x.begin(), x.begin() + first.gcount(), y.begin())) {
            return false;
        }
    }
    return !first && !second;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    return bytes;
}

#if !defined(_WIN32)
struct stat StatOf(const std::string& path, bool follow = true) {
    struct stat st {};
    EXPECT_EQ(follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st), 0) << path;
    return st;
}
#endif

#if !defined(_WIN32)
// Waits (up to 20 s) for a name starting with `prefix` in `dir`.
std::string AwaitEntry(const std::filesystem::path& dir, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0) return name;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}
#endif

#if !defined(_WIN32)
// A FIFO at `path` whose bytes a thread of this process copies into the file
// `to` while a command writes it.
class FifoReader {
public:
    FifoReader(const std::string& path, const std::string& to) : path_(path) {
        std::filesystem::remove(path);
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
        thread_ = std::thread([this, to] {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            std::ofstream out(to, std::ios::binary | std::ios::trunc);
            std::vector<char> buffer(1 << 16);
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) out.write(buffer.data(), n);
            ::close(fd);
        });
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    // Waits for the end of the data. A reader still waiting for a writer (the
    // command failed before it opened the FIFO) gets one that ends at once.
    ~FifoReader() {
        ::close(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        thread_.join();
    }

private:
    std::string path_;
    std::thread thread_;
};
#endif

class KeymgmtStreams : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        key_ = NewKey();
        other_ = NewKey();
        plain_ = RandomBytes(3 * 1048576 + 17, 1);
        WriteFile(Path("plain.bin"), plain_);
        ASSERT_EQ(Km({"encrypt-file", "--key", key_, Path("plain.bin"), Path("whole.enc")}).status, 0);
        ASSERT_EQ(Km({"encrypt-stream", "--key", key_, Path("plain.bin"), Path("stream.enc")}).status, 0);
    }

    std::string key_;
    std::string other_;
    std::string plain_;
};

#if !defined(_WIN32)  // /dev/null, /dev/full, FIFOs and symbolic links
// A FIFO, a character device and standard output are written in place; a
// link of the caller is written through to its target.
TEST_F(KeymgmtStreams, StreamOutputsAndTrustedLinksAreWrittenInPlace) {
    for (const char* encrypted : {"whole.enc", "stream.enc"}) {
        SCOPED_TRACE(encrypted);
        // Standard output.
        Result r = Km({"decrypt-file", "--key", key_, Path(encrypted), "-"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == plain_);
        EXPECT_FALSE(std::filesystem::exists(Path("-")));

        // The null device stays the null device.
        r = Km({"decrypt-file", "--key", key_, Path(encrypted), "/dev/null"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(S_ISCHR(StatOf("/dev/null").st_mode));

        // A FIFO with a reader.
        std::filesystem::remove(Path("fifo"));
        ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
        std::string received;
        std::thread reader([&] {
            const int fd = ::open(Path("fifo").c_str(), O_RDONLY | O_CLOEXEC);
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
        });
        r = Km({"decrypt-file", "--key", key_, Path(encrypted), Path("fifo")});
        // A reader still waiting for a writer (the command failed early)
        // gets one that ends at once.
        ::close(::open(Path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        reader.join();
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(received == plain_);
        EXPECT_TRUE(S_ISFIFO(StatOf(Path("fifo"), false).st_mode));

        // A link of the caller: the target gets the plaintext, the link stays.
        std::filesystem::remove(Path("link"));
        WriteFile(Path("target"), "old");
        std::filesystem::create_symlink(Path("target"), Path("link"));
        r = Km({"decrypt-file", "--key", key_, Path(encrypted), Path("link")});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(std::filesystem::is_symlink(Path("link")));
        EXPECT_TRUE(ReadFile(Path("target")) == plain_);

        // A device that refuses the data is named with the reason.
        r = Km({"decrypt-file", "--key", key_, Path(encrypted), "/dev/full"});
        EXPECT_EQ(r.status, 7) << r;
        EXPECT_EQ(r.err.rfind("keymgmt: cannot write '/dev/full': No space left on device (0x800", 0), 0u) << r.err;
    }
}
#endif

// A device that refuses every write fails each command that writes through
// the writer thread, at its first unit (a small input) or part-way (a larger
// one), with the reason and without hanging.
TEST_F(KeymgmtStreams, AFullDeviceFailsEveryWriter) {
    const std::string full = FullDevice();
    if (full.empty()) GTEST_SKIP() << "no full device here (Windows outside Wine)";
#if defined(_WIN32)
    const std::string reason = SystemErrorText(112) + " (0x800";
#else
    const std::string reason = "No space left on device (0x800";
#endif
    WriteFile(Path("plain"), plain_);
    WriteFile(Path("larger"), RandomBytes(5 * 1048576 + 3, 9));
    for (const char* in : {"plain", "larger"}) {
        SCOPED_TRACE(in);
        ASSERT_EQ(Km({"encrypt-stream", "--key", key_, Path(in), Path("s.enc")}).status, 0);
        ASSERT_EQ(Km({"encrypt-file", "--key", key_, Path(in), Path("w.enc")}).status, 0);
        const std::vector<std::vector<std::string>> commands = {
            {"encrypt-file", "--key", key_, Path(in), full},
            {"encrypt-stream", "--key", key_, Path(in), full},
            {"decrypt-file", "--key", key_, Path("w.enc"), full},
            {"decrypt-file", "--key", key_, Path("s.enc"), full},
            {"rewrap", "--key", key_, "--to-key", other_, Path("w.enc"), full},
            {"rewrap", "--key", key_, "--to-key", other_, Path("s.enc"), full},
        };
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(command[0] + " " + command[command.size() - 2]);
            const Result r = Km(command);
            EXPECT_EQ(r.status, 7) << r;
            EXPECT_EQ(r.err.rfind("keymgmt: cannot write '" + full + "': " + reason, 0), 0u) << r.err;
        }
    }
}

#if !defined(_WIN32)  // symbolic links of another user
// A link that another user owns may have been planted: it is not followed,
// and nothing is written anywhere.
TEST_F(KeymgmtStreams, ALinkOfAnotherUserIsRefused) {
    WriteFile(Path("victim"), "keep");
    std::filesystem::create_symlink(Path("victim"), Path("planted"));
    ASSERT_EQ(::lchown(Path("planted").c_str(), kNobody, kNobody), 0);
    const std::vector<std::string> before = Listing();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"decrypt-file", "--key", key_, Path("whole.enc"), Path("planted")},
             {"encrypt-file", "--key", key_, Path("plain.bin"), Path("planted")},
             {"rewrap", "--to-key", other_, Path("whole.enc"), Path("planted")}}) {
        SCOPED_TRACE(args[0]);
        const Result r = Km(args);
        EXPECT_EQ(r.status, 2) << r;
        EXPECT_EQ(r.err, "keymgmt: the output '" + Path("planted") +
                             "' is a symbolic link of another user (uid 65534); it is not followed (0x80070057)\n");
        EXPECT_EQ(ReadFile(Path("victim")), "keep");
        EXPECT_EQ(Listing(), before);
    }
}
#endif

#if !defined(_WIN32)  // a FIFO and a planted symbolic link
// Another process that swaps the private temporary for a link while the
// command runs gets nothing through it: the command writes the file it
// created and holds open, and refuses to publish a name that no longer
// leads to it.
TEST_F(KeymgmtStreams, ASwappedTemporaryIsNotWrittenThrough) {
    ASSERT_EQ(::mkfifo(Path("in.fifo").c_str(), 0600), 0);
    WriteFile(Path("victim"), "keep");
    WriteFile(Path("out"), "previous contents");
    RunOptions options;
    bool swapped = false;
    std::string limits;
    options.whileRunning = [&](pid_t pid) {
        const int writer = OpenFifoWriter(Path("in.fifo"));
        const std::string temporary = AwaitEntry(Dir(), ".out.keymgmt-");
        if (!temporary.empty()) {
            swapped = ::unlink(Path(temporary.c_str()).c_str()) == 0 &&
                      ::symlink(Path("victim").c_str(), Path(temporary.c_str()).c_str()) == 0;
        }
        // While it waits: the process holds key bytes and is kept out of
        // core dumps.
        std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
        limits.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        detail::WriteAllFd(writer, plain_);
        ::close(writer);
    };
    const Result r = Km({"encrypt-file", "--key", key_, Path("in.fifo"), Path("out")}, options);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(r.status, 5) << r;
    EXPECT_NE(r.err.find("was replaced by another process; '" + Path("out") + "' was left as it was"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(Path("victim")), "keep");
    EXPECT_EQ(ReadFile(Path("out")), "previous contents");
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
}
#endif

#if !defined(_WIN32)  // POSIX owner, group and mode bits
// A replaced OUT keeps its owner, group and permission bits, but never the
// set-user-id, set-group-id or sticky bits of a file planted there.
TEST_F(KeymgmtStreams, AReplacedOutputKeepsOwnerGroupAndModeWithoutSetIdBits) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"decrypt-file", "--key", key_, Path("whole.enc"), Path("out")},
             {"encrypt-file", "--key", key_, Path("plain.bin"), Path("out")},
             {"rewrap", "--to-key", other_, Path("stream.enc"), Path("out")}}) {
        SCOPED_TRACE(args[0]);
        WriteFile(Path("out"), "planted");
        ASSERT_EQ(::chown(Path("out").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(Path("out").c_str(), 07777), 0);
        const Result r = Km(args);
        ASSERT_EQ(r.status, 0) << r;
        const struct stat st = StatOf(Path("out"));
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNobody);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
    }
    // A new output is private.
    ASSERT_EQ(Km({"decrypt-file", "--key", key_, Path("whole.enc"), Path("new")}).status, 0);
    EXPECT_EQ(StatOf(Path("new")).st_mode & 07777, 0600u);
}
#endif

// A pipe into encrypt-file and out of decrypt-file carries 100 MiB with
// memory use far below the data's size. (The data is passed through from
// files, so that the forked child starts small: its peak counts from the
// fork.)
TEST_F(KeymgmtStreams, PipesRoundTripInBoundedMemory) {
    {
        std::ofstream big(Path("big.bin"), std::ios::binary);
        for (unsigned piece = 0; piece < 100; ++piece) big << RandomBytes(1048576, 100 + piece);
    }
    RunOptions feed;
    feed.inputFrom = Path("big.bin");
    const Result encrypted = Km({"encrypt-file", "--key", key_, "-", Path("big.enc")}, feed);
    ASSERT_EQ(encrypted.status, 0) << encrypted;
    EXPECT_LT(encrypted.peakRssKb, kBoundedPeakKb);

    RunOptions back;
    back.inputFrom = Path("big.enc");
    back.stdoutTo = Path("big.out");
    WriteFile(Path("big.out"), "");
    const Result decrypted = Km({"decrypt-file", "--key", key_, "-", "-"}, back);
    ASSERT_EQ(decrypted.status, 0) << decrypted.err;
    EXPECT_LT(decrypted.peakRssKb, kBoundedPeakKb);
    EXPECT_TRUE(SameBytes(Path("big.out"), Path("big.bin")));

    // The stream form from a pipe, unpacked on the way out.
    RunOptions stream;
    stream.inputFrom = Path("stream.enc");
    const Result unpacked = Km({"decrypt-file", "--key", key_, "-", "-"}, stream);
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_TRUE(unpacked.out == plain_);

    // Files out, from files or a pipe: both forms, both layouts of the
    // stream form, and the stream form's rewrap, never hold the data.
    const std::string& other = other_;
    const long floor = Km({"list-keys"}).peakRssKb;
    RunOptions none, piped, spooled;
    piped.inputFrom = Path("big.bin");
    spooled.inputFrom = Path("big.bin");
    spooled.stdoutTo = Path("big.spooled");
    WriteFile(Path("big.spooled"), "");
    const std::vector<std::pair<std::vector<std::string>, const RunOptions*>> steps = {
        {{"encrypt-stream", "--key", key_, Path("big.bin"), Path("big.stream")}, &none},
        {{"decrypt-file", "--key", key_, Path("big.stream"), Path("big.out")}, &none},
        {{"rewrap", "--key", key_, "--to-key", other, Path("big.stream"), Path("big.rewrapped")}, &none},
        {{"decrypt-file", "--key", other, Path("big.rewrapped"), Path("big.out")}, &none},
        {{"encrypt-stream", "--key", key_, "-", Path("big.piped")}, &piped},
        {{"decrypt-file", "--key", key_, Path("big.piped"), Path("big.out")}, &none},
        {{"rewrap", "--key", key_, "--to-key", other, Path("big.piped"), Path("big.rewrapped")}, &none},
        {{"decrypt-file", "--key", other, Path("big.rewrapped"), Path("big.out")}, &none},
        {{"encrypt-file", "--key", key_, Path("big.bin"), Path("big.whole")}, &none},
        {{"decrypt-file", "--key", key_, Path("big.whole"), Path("big.out")}, &none},
        // A pipe into a stream, through the spool.
        {{"encrypt-stream", "--key", key_, "-", "-"}, &spooled},
        {{"decrypt-file", "--key", key_, Path("big.spooled"), Path("big.out")}, &none},
    };
    for (const auto& [step, options] : steps) {
        SCOPED_TRACE(step[0] + " " + step[step.size() - 2]);
        const Result r = Km(step, *options);
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_LT(r.peakRssKb - floor, kFilePeakKb);
        if (step[0] == "decrypt-file") {
            EXPECT_TRUE(SameBytes(Path("big.out"), Path("big.bin")));
        }
    }
#if !defined(_WIN32)  // a FIFO
    std::filesystem::remove(Path("big.spooled"));
    Result r;
    {
        FifoReader reader(Path("out.fifo"), Path("big.spooled"));
        r = Km({"encrypt-stream", "--key", key_, "-", Path("out.fifo")}, piped);
    }
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_LT(r.peakRssKb - floor, kFilePeakKb);
    ASSERT_EQ(Km({"decrypt-file", "--key", key_, Path("big.spooled"), Path("big.out")}).status, 0);
    EXPECT_TRUE(SameBytes(Path("big.out"), Path("big.bin")));
#endif
}

// Standard input as IN: what cannot be read twice needs --key when the
// store has several keys. encrypt-stream gives bytes of unknown size the
// second layout when OUT is a file; when OUT is a stream it holds a few in
// memory to give them the first, and passes more through a spool in the
// second; all come back byte for byte, whatever the size's place against
// the layout's pieces and the form's blocks.
TEST_F(KeymgmtStreams, StandardInputAsInput) {
    RunOptions feed;
    feed.input = ReadFile(Path("whole.enc"));
    Result r = Km({"decrypt-file", "-", Path("out")}, feed);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.err, "keymgmt: give --key: 'standard input' can be read only once (0x80070057)\n");
    EXPECT_FALSE(std::filesystem::exists(Path("out")));
    feed.input = "not encrypted at all";
    r = Km({"decrypt-file", "--key", key_, "-", "-"}, feed);
    EXPECT_EQ(r.status, 6) << r;
    EXPECT_EQ(r.err, "keymgmt: 'standard input' is not an encrypted file (0x80004005)\n");

    feed.input = plain_;
    r = Km({"encrypt-stream", "--key", key_, "-", Path("piped.enc")}, feed);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(Km({"verify", Path("piped.enc")}).out,
              "'" + Path("piped.enc") + "' decrypts with key " + key_ + " (stream form)\n");

    constexpr std::size_t kPiece = 1048576;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece, kPiece + 1, 3 * kPiece + 17}) {
        SCOPED_TRACE(size);
        feed.input = plain_.substr(0, size);
        for (const bool toFile : {true, false}) {
            const char* layout = toFile || size > kHeldLimit ? "KEYMGMT_FILE_V2" : "KEYMGMT_FILE_V1";
            std::string encrypted;
            if (toFile) {
                ASSERT_EQ(Km({"encrypt-stream", "--key", key_, "-", Path("piped.enc")}, feed).status, 0);
            } else {
                r = Km({"encrypt-stream", "--key", key_, "-", "-"}, feed);
                ASSERT_EQ(r.status, 0) << r;
                WriteFile(Path("piped.enc"), r.out);
            }
            r = Km({"decrypt-file", Path("piped.enc"), "-"});
            ASSERT_EQ(r.status, 0) << r;
            EXPECT_TRUE(r.out == feed.input);
            r = Km({"decrypt-file", "--raw", Path("piped.enc"), "-"});
            EXPECT_EQ(r.out.substr(24, 15), layout);
            // rewrap keeps the layout of unknown size, into a file.
            ASSERT_EQ(Km({"rewrap", "--to-key", other_, Path("piped.enc"), Path("moved.enc")}).status, 0);
            EXPECT_TRUE(Km({"decrypt-file", Path("moved.enc"), "-"}).out == feed.input);
            EXPECT_EQ(Km({"decrypt-file", "--raw", Path("moved.enc"), "-"}).out.substr(24, 15), layout);
        }
    }
}

#if !defined(_WIN32)  // FIFOs, TMPDIR and /proc
// A pipe into a stream OUT: up to the limit from memory in the first layout,
// beyond it through the spool in the second, which leaves nothing in the
// temporary directory.
TEST_F(KeymgmtStreams, APipeIntoAStreamPassesThroughMemoryOrTheSpool) {
    const std::string tmp = Path("tmp");
    std::filesystem::create_directory(tmp);
    const std::string bytes = RandomBytes(5 * 1048576 + 7, 3);
    RunOptions feed;
    feed.environment = {{"TMPDIR", tmp}};
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, kHeldLimit - 1, kHeldLimit, kHeldLimit + 1, bytes.size()}) {
        SCOPED_TRACE(size);
        feed.input = bytes.substr(0, size);
        for (const bool fifo : {false, true}) {
            SCOPED_TRACE(fifo ? "FIFO" : "standard output");
            Result r;
            if (fifo) {
                FifoReader reader(Path("out.fifo"), Path("piped.enc"));
                r = Km({"encrypt-stream", "--key", key_, "-", Path("out.fifo")}, feed);
            } else {
                r = Km({"encrypt-stream", "--key", key_, "-", "-"}, feed);
                WriteFile(Path("piped.enc"), r.out);
            }
            ASSERT_EQ(r.status, 0) << r;
            EXPECT_TRUE(std::filesystem::is_empty(tmp));
            r = Km({"decrypt-file", Path("piped.enc"), "-"});
            ASSERT_EQ(r.status, 0) << r;
            EXPECT_TRUE(r.out == feed.input);
            EXPECT_EQ(Km({"decrypt-file", "--raw", Path("piped.enc"), "-"}).out.substr(24, 15),
                      size > kHeldLimit ? "KEYMGMT_FILE_V2" : "KEYMGMT_FILE_V1");
        }
    }
}

// In the child only: a private mount namespace in which `dir` is a tmpfs
// mounted with `flags` and `options`; it goes with the process.
std::function<bool()> PrivateTmpfs(const std::string& dir, unsigned long flags, const char* options) {
    return [dir, flags, options] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options) == 0;
    };
}

// A temporary directory that cannot take the spool fails the command with
// the directory and the reason, before anything reaches OUT; an OUT that
// fails while the spool is copied is named as any stream OUT is.
TEST_F(KeymgmtStreams, ASpoolThatCannotBeWrittenFailsBeforeOut) {
    const std::string tmp = Path("tmp");
    std::filesystem::create_directory(tmp);
    WriteFile(Path("regular"), "not a directory");
    struct Case {
        std::string tmpdir;
        std::function<bool()> inChild;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {Path("missing"), {}, 3,
         "cannot create a temporary file in '" + Path("missing") + "/': " + NoFileText()},
        {Path("regular"), {}, 3,
         "cannot create a temporary file in '" + Path("regular") + "/': Not a directory (0x80070003)"},
        {tmp, PrivateTmpfs(tmp, MS_RDONLY, nullptr), 7,
         "cannot create a temporary file in '" + tmp + "/': Read-only file system (0x80004005)"},
        {tmp, PrivateTmpfs(tmp, 0, "size=1m"), 7,
         "cannot write a temporary file in '" + tmp + "/': No space left on device (0x80070070)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        RunOptions feed;
        feed.input = plain_;
        feed.environment = {{"TMPDIR", c.tmpdir}};
        feed.inChild = c.inChild;
        Result r = Km({"encrypt-stream", "--key", key_, "-", "-"}, feed);
        if (r.status == kChildSetupFailed) {
            std::cout << "not run: no tmpfs in a private mount namespace here\n";
            continue;
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "keymgmt: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
        {
            FifoReader reader(Path("out.fifo"), Path("received"));
            r = Km({"encrypt-stream", "--key", key_, "-", Path("out.fifo")}, feed);
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(ReadFile(Path("received")), "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp));

    RunOptions full;
    full.input = plain_;
    full.environment = {{"TMPDIR", tmp}};
    full.stdoutTo = "/dev/full";
    const Result r = Km({"encrypt-stream", "--key", key_, "-", "-"}, full);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "keymgmt: cannot write 'standard output': No space left on device (0x80070070)\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// While the spool fills, it is a file of the process without a name, mode
// 0600, holding ciphertext only; killed mid-way, the process leaves nothing
// in the temporary directory and nothing on OUT.
TEST_F(KeymgmtStreams, TheSpoolHoldsCiphertextUnderNoNameAndDiesWithTheProcess) {
    const std::string tmp = Path("tmp");
    std::filesystem::create_directory(tmp);
    ASSERT_EQ(::mkfifo(Path("in.fifo").c_str(), 0600), 0);
    const std::string marker = "a plaintext marker that no ciphertext holds";
    std::string plain;
    while (plain.size() < kHeldLimit + 3 * 1048576) plain += marker;
    RunOptions options;
    options.environment = {{"TMPDIR", tmp}};
    std::string spooled;
    struct stat spool {};
    options.whileRunning = [&](pid_t pid) {
        const int writer = OpenFifoWriter(Path("in.fifo"));
        detail::WriteAllFd(writer, plain);
        // The writer stays open: the command waits for more, spool open.
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (spooled.empty() && std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
                const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
                const bool unnamed = target.size() > 10 && target.compare(target.size() - 10, 10, " (deleted)") == 0;
                if (target.rfind(tmp + "/", 0) != 0 || !unnamed || ::stat(entry.path().c_str(), &spool) != 0 ||
                    spool.st_size < 1048576) {
                    continue;
                }
                spooled = ReadFile(entry.path());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::close(writer);
    };
    const Result r = Km({"encrypt-stream", "--key", key_, Path("in.fifo"), "-"}, options);
    ASSERT_FALSE(spooled.empty()) << "no spool seen";
    EXPECT_EQ(spooled.find(marker.substr(0, 16)), std::string::npos);
    EXPECT_EQ(spool.st_mode & 07777, 0600u);
    EXPECT_EQ(spool.st_nlink, 0u);
    EXPECT_EQ(r.status, 128 + SIGKILL) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}
#endif

#if defined(_WIN32)
// The spool on Windows: in the folder that TMP names (GetTempPathW), gone
// after the command; a missing folder fails the command before OUT.
TEST_F(KeymgmtStreams, TheSpoolUsesTheTemporaryFolderAndLeavesNothing) {
    const std::string tmp = Path("tmp");
    std::filesystem::create_directory(tmp);
    RunOptions feed;
    feed.input = plain_;
    feed.environment = {{"TMP", tmp}, {"TEMP", tmp}};
    Result r = Km({"encrypt-stream", "--key", key_, "-", "-"}, feed);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    WriteFile(Path("piped.enc"), r.out);
    EXPECT_EQ(Km({"decrypt-file", "--raw", Path("piped.enc"), "-"}).out.substr(24, 15), "KEYMGMT_FILE_V2");
    EXPECT_TRUE(Km({"decrypt-file", Path("piped.enc"), "-"}).out == plain_);

    feed.environment = {{"TMP", Path("missing")}, {"TEMP", Path("missing")}};
    r = Km({"encrypt-stream", "--key", key_, "-", "-"}, feed);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.err,
              "keymgmt: cannot create a temporary file in '" + Path("missing") + "\\': " + NoFolderText() + "\n");
    EXPECT_EQ(r.out, "");
}
#endif

// A damaged input read from a pipe: the plaintext that went out before the
// damage was found cannot be called back, but the exit status says so.
TEST_F(KeymgmtStreams, ADamagedPipeEndsWithAFailure) {
    RunOptions feed;
    feed.input = ReadFile(Path("stream.enc"));
    feed.input[feed.input.size() - 100] ^= 1;
    const Result r = Km({"decrypt-file", "--key", key_, "-", "-"}, feed);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_LT(r.out.size(), plain_.size());
}

TEST_F(KeymgmtStreams, VerifyRewrapAndKeylessDecryptOnGoodInput) {
    for (const auto& [encrypted, form] : {std::pair{"whole.enc", "whole-file"}, std::pair{"stream.enc", "stream"}}) {
        SCOPED_TRACE(encrypted);
        const std::vector<std::string> before = Listing();
        Result r = Km({"verify", Path(encrypted)});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "'" + Path(encrypted) + "' decrypts with key " + key_ + " (" + form + " form)\n");
        EXPECT_EQ(Listing(), before) << "verify writes nothing";

        r = Km({"rewrap", "--key", key_, "--to-key", other_, Path(encrypted), Path("rewrapped")});
        ASSERT_EQ(r.status, 0) << r;
        r = Km({"verify", Path("rewrapped")});
        EXPECT_EQ(r.out, "'" + Path("rewrapped") + "' decrypts with key " + other_ + " (" + form + " form)\n");
        EXPECT_EQ(Km({"verify", "--key", key_, Path("rewrapped")}).status, 6);

        // Without --key: the key that opens it.
        r = Km({"decrypt-file", Path("rewrapped"), Path("back")});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_TRUE(ReadFile(Path("back")) == plain_);
        std::filesystem::remove(Path("rewrapped"));
        std::filesystem::remove(Path("back"));
    }
}

// Without --key every key of the store is tried on the file in turn, each
// attempt reading it again from its first byte: whichever key encrypted it,
// the decryption is the whole file.
TEST_F(KeymgmtStreams, KeylessDecryptFindsTheKeyWhereverItIsInTheStore) {
    std::vector<std::string> keys = {key_, other_, NewKey(), NewKey()};
    for (const std::string& key : keys) {
        for (const char* command : {"encrypt-file", "encrypt-stream"}) {
            SCOPED_TRACE(std::string(command) + " with " + key);
            ASSERT_EQ(Km({command, "--key", key, Path("plain.bin"), Path("by-key.enc")}).status, 0);
            const Result r = Km({"decrypt-file", Path("by-key.enc"), Path("back")});
            ASSERT_EQ(r.status, 0) << r;
            EXPECT_TRUE(ReadFile(Path("back")) == plain_);
            EXPECT_EQ(Km({"verify", Path("by-key.enc")}).out,
                      "'" + Path("by-key.enc") + "' decrypts with key " + key + " (" +
                          (std::string(command) == "encrypt-file" ? "whole-file" : "stream") + " form)\n");
        }
    }
}

TEST_F(KeymgmtStreams, RewrapStringMovesATextToAnotherKey) {
    const std::string text = Km({"encrypt-string", "--key", key_, "a secret"}).out;
    Result r = Km({"rewrap-string", "--to-key", other_, text.substr(0, text.size() - 1)});
    ASSERT_EQ(r.status, 0) << r;
    const std::string moved = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(Km({"decrypt-string", "--key", other_, moved}).out, "a secret\n");
    EXPECT_EQ(Km({"decrypt-string", "--key", key_, moved}).status, 6);

    std::string damaged = moved;
    damaged[40] = damaged[40] == '0' ? '1' : '0';
    r = Km({"rewrap-string", "--key", other_, "--to-key", key_, damaged});
    EXPECT_EQ(r.status, 6) << r;
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------
// Owners, errors and standard output of the key commands

#if !defined(_WIN32)  // runs the tool as another user
// When root replaces the key file's role, the new key file belongs to
// whoever owned the old one: the service that reads it keeps reading.
TEST_F(KeymgmtStreams, ANewKeyFileTakesTheOwnerOfTheOldOne) {
    ASSERT_EQ(::chown(KeyFile().c_str(), kNobody, kNobody), 0);
    const Result r = Km({"change-master-key", "--new-key-file", Path("new.key")});
    ASSERT_EQ(r.status, 0) << r;
    const struct stat st = StatOf(Path("new.key"));
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}
#endif

#if !defined(_WIN32)  // a FIFO as key file
TEST_F(KeymgmtStreams, AKeyFileThatCannotBeReadIsNamedWithTheReason) {
    if (!ToolRunsAs(kNobody) || !vtkm_test::ReachableByOthers(Dir()))
        GTEST_SKIP() << "keymgmt cannot be started as uid 65534 from this build folder or in this test folder";
    // Root reads any file: the command runs as another user.
    std::filesystem::permissions(Dir(), std::filesystem::perms::all);
    std::filesystem::permissions(Store(), std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
    RunOptions nobody;
    nobody.user = kNobody;
    Result r = Km({"list"}, nobody);
    EXPECT_EQ(r.status, 7) << r;
    EXPECT_EQ(r.err, "keymgmt: cannot read the key file '" + KeyFile() + "': Permission denied (0x80070005)\n");

    // A FIFO where the key file belongs is named, never waited on.
    std::filesystem::remove(KeyFile());
    ASSERT_EQ(::mkfifo(KeyFile().c_str(), 0600), 0);
    r = Km({"list"});
    EXPECT_EQ(r.status, 7) << r;
    EXPECT_EQ(r.err, "keymgmt: the key file '" + KeyFile() + "' is a FIFO, not a regular file (0x80070057)\n");
}
#endif

#if !defined(_WIN32)  // runs the tool as another user
// A save that the file system refuses names the store and the reason, and
// leaves it as it was.
TEST_F(KeymgmtStreams, ASaveRefusedByPermissionsNamesTheStoreAndTheReason) {
    if (!ToolRunsAs(kNobody) || !vtkm_test::ReachableByOthers(Dir()))
        GTEST_SKIP() << "keymgmt cannot be started as uid 65534 from this build folder or in this test folder";
    std::filesystem::permissions(Dir(), std::filesystem::perms::all);
    std::filesystem::permissions(Store(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                              std::filesystem::perms::others_read);
    ASSERT_EQ(::chown(KeyFile().c_str(), kNobody, kNobody), 0);
    const std::string before = ReadFile(Store());
    RunOptions nobody;
    nobody.user = kNobody;
    const Result r = Km({"--wait", "0", "create-key"}, nobody);
    EXPECT_EQ(r.status, 7) << r;
    EXPECT_EQ(r.err, "keymgmt: cannot save the key store '" + Store() +
                         "': Permission denied; it was left as it was (0x80004005)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(Store()), before);
}
#endif

#if defined(_WIN32)
// The twin of the test above: Windows refuses to replace a store that has the
// read-only attribute (a folder that denies writing cannot be staged under
// Wine, whose access lists are Unix modes that root passes). Every save
// names the store and the reason, and leaves it and its folder as they were.
TEST_F(KeymgmtStreams, ASaveRefusedByAReadOnlyStoreNamesTheStoreAndTheReason) {
    const std::string key = NewKey();
    namespace fs = std::filesystem;
    fs::permissions(Store(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ASSERT_EQ(fs::status(Store()).permissions() & fs::perms::owner_write, fs::perms::none);
    const std::string before = ReadFile(Store());
    const std::vector<std::string> listing = Listing();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"create-key"}, std::vector<std::string>{"delete-key", key}}) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> args = {"--wait", "0"};
        args.insert(args.end(), command.begin(), command.end());
        const Result r = Km(args);
        EXPECT_EQ(r.status, 7) << r;
        EXPECT_EQ(r.err, "keymgmt: cannot save the key store '" + Store() + "': " + SystemErrorText(5) +
                             "; it was left as it was (0x80004005)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFile(Store()), before);
        EXPECT_EQ(Listing(), listing) << "no temporary is left";
    }
    fs::permissions(Store(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(Km({"has-key", key}).status, 0);
}
#endif

// The key is saved before its id is printed; when standard output cannot
// take the id, standard error still shows it.
TEST_F(KeymgmtStreams, CreateKeyOnAFullStandardOutputStillTellsTheId) {
    RunOptions full;
    full.stdoutTo = FullDevice();
    if (full.stdoutTo->empty()) GTEST_SKIP() << "no full device here (Windows outside Wine)";
    const Result r = Km({"create-key"}, full);
    EXPECT_EQ(r.status, 7) << r;
    const std::string lead = "keymgmt: created key ";
    ASSERT_EQ(r.err.rfind(lead, 0), 0u) << r.err;
    const std::string id = r.err.substr(lead.size(), 38);
    EXPECT_EQ(r.err, lead + id + ", but cannot write its id to standard output (0x80004005)\n");
    EXPECT_EQ(Km({"has-key", id}).status, 0);
}

// ---------------------------------------------------------------------------
// doctor

#if !defined(_WIN32)  // its findings are POSIX permission bits
TEST_F(KeymgmtStreams, DoctorReportsEachFindingWithWhatToDo) {
    Result r = Km({"doctor"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "key file   " + KeyFile() + "\nkey store  " + Store() + "\nhealthy\n");

    // An abandoned temporary of a save, one that a save holds, an exposed
    // key file.
    const std::string abandoned = Path(".keys.store.tmp.0123456789abcdef");
    const std::string held = Path(".keys.store.tmp.fedcba9876543210");
    WriteFile(abandoned, "x");
    WriteFile(held, "x");
    VFileSystem::WriteableFilePtr holder =
        VFileSystem::CreateWriteableFile(vtkm_test::Wide(held).c_str(), VFileSystem::KeepOnDestroy);
    ASSERT_TRUE(holder->Lock(true));
    std::filesystem::permissions(KeyFile(), std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    r = Km({"doctor"});
    EXPECT_EQ(r.status, 1) << r;
    for (const std::string& line :
         {"problem: key file: '" + KeyFile() + "' has mode 0604: group or others may read or write it\n",
          "         what to do: chmod 600 '" + KeyFile() + "'\n",
          "problem: key store: '" + abandoned + "' was left behind by a save that did not finish\n",
          "note:    key store: '" + held + "' belongs to a save in progress\n", std::string("not healthy\n")}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    r = Km({"doctor", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"healthy\": false"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"severity\": \"problem\", \"subject\": \"key file\""), std::string::npos) << r.out;
    holder->Close();

    // A store that does not open with the key file, and no key file at all.
    std::filesystem::permissions(KeyFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    WriteKeyFile(KeyFile(), std::string(64, 'w'));
    r = Km({"doctor"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("problem: key store: does not load: the key file '" + KeyFile() + "' does not open"),
              std::string::npos)
        << r.out;
    std::filesystem::remove(KeyFile());
    r = Km({"doctor"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("problem: key file: '" + KeyFile() + "' does not exist\n"), std::string::npos) << r.out;
}
#endif

}  // namespace
}  // namespace keymgmt_test
