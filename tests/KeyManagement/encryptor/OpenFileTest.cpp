// Files that need no seeking (pipes, FIFOs, adopted descriptors) through
// EncryptOpenFile, DecryptOpenFile and the path operations, and the output
// rule of the path operations: no symbolic link followed, no FIFO or device
// written, created outputs of mode 0600.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "EncryptorTestSupport.h"
#include "FileSystem/File.h"
#include "platform/FaultInjection.h"

namespace {

using namespace enc_test;
using KeyManager::EncryptorWrapper;
namespace fs = std::filesystem;

// A pipe whose write end a thread fills with `bytes`, then closes. The read
// end is handed out once; the thread stops early when the reader closes it.
class Feeder {
public:
    explicit Feeder(std::string bytes) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        readEnd_ = fds[0];
        thread_ = std::thread([w = fds[1], bytes = std::move(bytes)] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(w, bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(w);
        });
    }
    ~Feeder() {
        if (readEnd_ >= 0) ::close(readEnd_);
        thread_.join();
    }
    VFileSystem::ReadableFilePtr Adopt() { return VFileSystem::AdoptReadableFile(std::exchange(readEnd_, -1), L"<in>"); }

private:
    int readEnd_ = -1;
    std::thread thread_;
};

// A pipe whose read end a thread drains until every write end is closed.
class Drain {
public:
    Drain() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        writeEnd_ = fds[1];
        thread_ = std::thread([r = fds[0], this] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(r, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got_.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(r);
        });
    }
    ~Drain() { Bytes(); }
    VFileSystem::WriteableFilePtr Adopt() {
        return VFileSystem::AdoptWriteableFile(std::exchange(writeEnd_, -1), L"<out>");
    }
    // Everything written, once the adopted write end is gone.
    const std::string& Bytes() {
        if (writeEnd_ >= 0) ::close(std::exchange(writeEnd_, -1));
        if (thread_.joinable()) thread_.join();
        return got_;
    }

private:
    int writeEnd_ = -1;
    std::string got_;
    std::thread thread_;
};

class OpenFiles : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // A reader that stops early must not kill the writer.
        ::signal(SIGPIPE, SIG_IGN);
        store = new KeyStore();
        e = store->Encryptor(store->key()).release();
        const GUID doomedKey = store->CreateKey();
        doomed = store->Encryptor(doomedKey).release();
        store->DeleteKey(doomedKey);
    }
    static void TearDownTestSuite() {
        delete doomed;
        delete e;
        delete store;
    }

    // EncryptOpenFile or DecryptOpenFile from a pipe fed with `input` into a
    // pipe; the result code and what came out.
    static std::pair<HRESULT, std::string> ThroughPipes(EncryptorWrapper& by, bool encrypt, const std::string& input) {
        Feeder feeder(input);
        Drain drain;
        HRESULT hr;
        {
            VFileSystem::ReadableFilePtr in = feeder.Adopt();
            VFileSystem::WriteableFilePtr out = drain.Adopt();
            hr = encrypt ? by.EncryptOpenFile(in.get(), out.get()) : by.DecryptOpenFile(in.get(), out.get(), nullptr);
        }
        return {hr, drain.Bytes()};
    }

    static KeyStore* store;
    static EncryptorWrapper* e;
    static EncryptorWrapper* doomed;
    vtkm_test::TempDir dir;
};
KeyStore* OpenFiles::store = nullptr;
EncryptorWrapper* OpenFiles::e = nullptr;
EncryptorWrapper* OpenFiles::doomed = nullptr;

TEST_F(OpenFiles, BothFormsRoundTripThroughPipes) {
    const std::string plaintext = Pattern(5 * kChunkSize + 7, 11);
    const auto [encrypted, whole] = ThroughPipes(*e, true, plaintext);
    ASSERT_EQ(encrypted, S_OK);
    EXPECT_TRUE(KeyManager::IsAESEncrypted(MakeBinary(whole).get()));
    EXPECT_EQ(whole.substr(103, 4), "\xC3\x56\x4B\x02");
    const auto [decrypted, back] = ThroughPipes(*e, false, whole);
    ASSERT_EQ(decrypted, S_OK);
    EXPECT_TRUE(back == plaintext);

    const std::string form = Str(*EncryptContents(*e, plaintext));
    const auto [fromStream, streamBack] = ThroughPipes(*e, false, form);
    ASSERT_EQ(fromStream, S_OK);
    EXPECT_TRUE(streamBack == plaintext);
}

// A pipe keeps what it was given: only chunk blocks that checked. A file at
// a position is cut back to it.
TEST_F(OpenFiles, AFailureCutsBackAFileButNotAPipe) {
    const std::string plaintext = Pattern(2 * kChunkSize + 3000, 12);
    std::string form = Str(*EncryptContents(*e, plaintext));
    form[form.size() - 40] ^= 1;  // inside the last chunk block

    Feeder feeder(form);
    Drain drain;
    {
        VFileSystem::ReadableFilePtr in = feeder.Adopt();
        VFileSystem::WriteableFilePtr out = drain.Adopt();
        ExpectEncryptorError(Catch([&] { e->DecryptOpenFile(in.get(), out.get(), nullptr); }), Thrown::BadDecryption,
                             kFileDecryptionFailed);
    }
    EXPECT_TRUE(drain.Bytes() == plaintext.substr(0, 2 * kChunkSize));

    Feeder again(form);
    vtkm_test::WriteFile(dir / "out", "head");
    {
        VFileSystem::ReadableFilePtr in = again.Adopt();
        VFileSystem::WriteableFilePtr out =
            VFileSystem::CreateWriteableFile((dir / "out").wstring().c_str(), VFileSystem::KeepOnDestroy);
        out->SetPosition(4);
        ExpectEncryptorError(Catch([&] { e->DecryptOpenFile(in.get(), out.get(), nullptr); }), Thrown::BadDecryption,
                             kFileDecryptionFailed);
        out->Close();
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), "head");
}

TEST_F(OpenFiles, ResultCodesWriteNothing) {
    const std::string whole = ThroughPipes(*e, true, "x").second;
    const struct {
        const char* name;
        EncryptorWrapper* by;
        bool encrypt;
        std::string input;
        HRESULT expected;
    } cases[] = {
        {"encrypt without the key", doomed, true, "plaintext", S_FALSE},
        {"decrypt without the key", doomed, false, whole, S_FALSE},
        {"decrypt another form", e, false, Pattern(500), E_FAIL},
        {"decrypt nothing", e, false, "", E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [hr, out] = ThroughPipes(*c.by, c.encrypt, c.input);
        EXPECT_EQ(hr, c.expected);
        EXPECT_EQ(out, "");
    }
    vtkm_test::WriteFile(dir / "in", "x");
    VFileSystem::ReadableFilePtr in = VFileSystem::CreateReadableFile((dir / "in").wstring().c_str());
    EXPECT_EQ(e->EncryptOpenFile(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->EncryptOpenFile(in.get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(e->DecryptOpenFile(in.get(), nullptr, nullptr), E_INVALIDARG);
}

TEST_F(OpenFiles, AnAdoptedPipeHasNoSizeOrPosition) {
    Feeder feeder("some bytes");
    VFileSystem::ReadableFilePtr in = feeder.Adopt();
    EXPECT_EQ(Catch([&] { in->GetSize(); }).thrown, Thrown::OtherMessage);
    EXPECT_EQ(Catch([&] { in->GetPosition(); }).thrown, Thrown::OtherMessage);
    BinaryPtr buffer(VDataType::CreateBinary(100, nullptr));
    EXPECT_EQ(in->Read(buffer.get(), 100), 10u);
    EXPECT_EQ(Str(*buffer), "some bytes");
}

// EncryptOpenStream writes, from a pipe into a pipe, the form EncryptStream
// makes in memory: the same header and length (the salt differs), and it
// decrypts back. The sizes put the ends of units, chunk blocks and the
// message at every place that matters; the input runs on after `size`. With
// the size unknown, the pipe's bytes up to its end go into a file after what
// it held, with the same header (the count written last) and length, and
// the file's position is left at the form's end.
TEST_F(OpenFiles, EncryptOpenStreamWritesTheStreamFormAsItGoes) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16384}, std::size_t{262144},
                                   kChunkSize, kChunkSize + 1, 2 * kChunkSize + 300000, 3 * kChunkSize}) {
        SCOPED_TRACE(size);
        const std::string plaintext = Pattern(size, 13);
        const std::string inMemory = Str(*EncryptContents(*e, plaintext));
        Feeder feeder(plaintext + "not part of it");
        Drain drain;
        {
            VFileSystem::ReadableFilePtr in = feeder.Adopt();
            VFileSystem::WriteableFilePtr out = drain.Adopt();
            ASSERT_EQ(e->EncryptOpenStream(in.get(), size, out.get()), S_OK);
        }
        Feeder whole(plaintext);
        vtkm_test::WriteFile(dir / "out", "head");
        {
            VFileSystem::ReadableFilePtr in = whole.Adopt();
            VFileSystem::WriteableFilePtr out =
                VFileSystem::CreateWriteableFile((dir / "out").wstring().c_str(), VFileSystem::KeepOnDestroy);
            out->SetPosition(4);
            ASSERT_EQ(e->EncryptOpenStream(in.get(), KeyManager::kUnknownStreamSize, out.get()), S_OK);
            EXPECT_EQ(out->GetPosition(), static_cast<std::int64_t>(4 + inMemory.size()));
            out->Close();
        }
        const std::string written = vtkm_test::ReadFile(dir / "out");
        ASSERT_EQ(written.substr(0, 4), "head");
        for (const std::string& form : {drain.Bytes(), written.substr(4)}) {
            ASSERT_EQ(form.size(), inMemory.size());
            EXPECT_EQ(form.substr(0, 95), inMemory.substr(0, 95));
            const auto [hr, back] = ThroughPipes(*e, false, form);
            ASSERT_EQ(hr, S_OK);
            EXPECT_TRUE(back == plaintext);
        }
    }
}

// An input that ends early fails with the file layer's message, and a file
// output is cut back to where it stood; result codes write nothing.
TEST_F(OpenFiles, EncryptOpenStreamFailures) {
    Feeder shortInput(Pattern(300000, 14));
    vtkm_test::WriteFile(dir / "out", "head");
    {
        VFileSystem::ReadableFilePtr in = shortInput.Adopt();
        VFileSystem::WriteableFilePtr out =
            VFileSystem::CreateWriteableFile((dir / "out").wstring().c_str(), VFileSystem::KeepOnDestroy);
        out->SetPosition(4);
        EXPECT_EQ(Catch([&] { e->EncryptOpenStream(in.get(), 2 * kChunkSize, out.get()); }).thrown,
                  Thrown::OtherMessage);
        out->Close();
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), "head");

    // A read that fails with the size unknown: the header is already out,
    // and the file is cut back.
    {
        const int notReadable = ::open((dir / "in").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(notReadable, 0);
        VFileSystem::ReadableFilePtr in = VFileSystem::AdoptReadableFile(notReadable, L"<write-only>");
        VFileSystem::WriteableFilePtr out =
            VFileSystem::CreateWriteableFile((dir / "out").wstring().c_str(), VFileSystem::KeepOnDestroy);
        out->SetPosition(4);
        EXPECT_EQ(Catch([&] { e->EncryptOpenStream(in.get(), KeyManager::kUnknownStreamSize, out.get()); }).thrown,
                  Thrown::OtherMessage);
        out->Close();
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), "head");

    // Result codes read and write nothing; an unknown size into an output
    // that cannot seek (a pipe) is E_INVALIDARG.
    const auto codeFor = [](EncryptorWrapper& by, std::uint64_t size) {
        Feeder feeder("plaintext");
        Drain drain;
        HRESULT hr;
        {
            VFileSystem::ReadableFilePtr in = feeder.Adopt();
            VFileSystem::WriteableFilePtr out = drain.Adopt();
            hr = by.EncryptOpenStream(in.get(), size, out.get());
            BinaryPtr rest(VDataType::CreateBinary(100, nullptr));
            EXPECT_EQ(in->Read(rest.get(), 100), 9u);
        }
        EXPECT_EQ(drain.Bytes(), "");
        return hr;
    };
    EXPECT_EQ(codeFor(*e, KeyManager::kUnknownStreamSize), E_INVALIDARG);
    EXPECT_EQ(codeFor(*doomed, 9), S_FALSE);
    ASSERT_EQ(store->km()->DisableEncryption(5), S_OK);
    EXPECT_EQ(codeFor(*e, 9), E_FAIL);
    EXPECT_EQ(codeFor(*e, KeyManager::kUnknownStreamSize), E_FAIL);
    store->km()->EnableEncryption();
    vtkm_test::WriteFile(dir / "in", "x");
    VFileSystem::ReadableFilePtr in = VFileSystem::CreateReadableFile((dir / "in").wstring().c_str());
    EXPECT_EQ(e->EncryptOpenStream(nullptr, 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->EncryptOpenStream(in.get(), 1, nullptr), E_INVALIDARG);
}

// With the size unknown, every read, write and seek of the operation is
// failed in turn (the count's seek back and write among them): each either
// fails and leaves the file cut back to what it held, or (a failed look at
// the position that the cut-back would have used) succeeds with a form that
// decrypts; an output that cannot tell its position at the start is
// E_INVALIDARG with nothing written.
TEST_F(OpenFiles, EncryptOpenStreamOfUnknownSizeFailsAtEveryCallAndCutsBack) {
    const std::string plaintext = Pattern(2 * kChunkSize + 5, 15);
    for (const platform::FaultKind kind :
         {platform::FaultKind::Read, platform::FaultKind::Write, platform::FaultKind::Seek}) {
        // The calls of one clean run, counted once the output stands at its
        // position.
        Feeder feeder(plaintext);
        const std::uint32_t calls = [&] {
            VFileSystem::ReadableFilePtr in = feeder.Adopt();
            vtkm_test::WriteFile(dir / "out", "head");
            VFileSystem::WriteableFilePtr out =
                VFileSystem::CreateWriteableFile((dir / "out").wstring().c_str(), VFileSystem::KeepOnDestroy);
            out->SetPosition(4);
            platform::fault::Arm(kind, std::numeric_limits<std::uint32_t>::max(), EIO);
            EXPECT_EQ(e->EncryptOpenStream(in.get(), KeyManager::kUnknownStreamSize, out.get()), S_OK);
            const std::uint32_t n = platform::fault::CallsSinceArmed(kind);
            platform::fault::DisarmAll();
            return n;
        }();
        ASSERT_GT(calls, 0u);
        for (std::uint32_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " #" + std::to_string(nth));
            Feeder fed(plaintext);
            VFileSystem::ReadableFilePtr in = fed.Adopt();
            vtkm_test::WriteFile(dir / "out", "head");
            HRESULT hr = E_FAIL;
            Outcome outcome;
            {
                VFileSystem::WriteableFilePtr out =
                    VFileSystem::CreateWriteableFile((dir / "out").wstring().c_str(), VFileSystem::KeepOnDestroy);
                out->SetPosition(4);
                platform::fault::Arm(kind, nth, EIO);
                outcome = Catch(
                    [&] { hr = e->EncryptOpenStream(in.get(), KeyManager::kUnknownStreamSize, out.get()); });
                platform::fault::DisarmAll();
                out->Close();
            }
            const std::string written = vtkm_test::ReadFile(dir / "out");
            if (outcome.thrown == Thrown::Nothing && hr == S_OK) {
                const auto [back, plain] = ThroughPipes(*e, false, written.substr(4));
                EXPECT_EQ(back, S_OK);
                EXPECT_TRUE(plain == plaintext);
            } else {
                EXPECT_TRUE(outcome.thrown == Thrown::OtherMessage || hr == E_INVALIDARG) << ThrownName(outcome.thrown);
                EXPECT_EQ(written, "head");
            }
        }
    }
}

// The path operations read their input once, front to back: a FIFO works.
TEST_F(OpenFiles, PathOperationsReadAFifo) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto feedFifo = [&](const std::string& bytes) {
        return std::thread([fifo, bytes] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    };
    const std::string plaintext = Pattern(kChunkSize + 99, 13);
    std::thread writer = feedFifo(plaintext);
    const HRESULT encrypted = e->EncryptFile(fifo.wstring().c_str(), (dir / "enc").wstring().c_str());
    writer.join();
    ASSERT_EQ(encrypted, S_OK);

    for (const std::string& form : {vtkm_test::ReadFile(dir / "enc"), Str(*EncryptContents(*e, plaintext))}) {
        std::thread feeding = feedFifo(form);
        const HRESULT decrypted = e->DecryptFile(fifo.wstring().c_str(), (dir / "out").wstring().c_str(), nullptr);
        feeding.join();
        ASSERT_EQ(decrypted, S_OK);
        EXPECT_TRUE(vtkm_test::ReadFile(dir / "out") == plaintext);
    }
}

// ---------------------------------------------------------------------------
// The output rule.

TEST_F(OpenFiles, OutputsThatAreNoRegularFileAreRefused) {
    vtkm_test::WriteFile(dir / "plain", "plaintext");
    ASSERT_EQ(e->EncryptFile((dir / "plain").wstring().c_str(), (dir / "whole").wstring().c_str()), S_OK);
    vtkm_test::WriteFile(dir / "stream", Str(*EncryptContents(*e, "plaintext")));
    vtkm_test::WriteFile(dir / "mine", "the test's own file");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "directory");
    fs::create_symlink(dir / "mine", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    const std::function<HRESULT(const fs::path&)> operations[] = {
        [&](const fs::path& out) { return e->EncryptFile((dir / "plain").wstring().c_str(), out.wstring().c_str()); },
        [&](const fs::path& out) {
            return e->DecryptFile((dir / "whole").wstring().c_str(), out.wstring().c_str(), nullptr);
        },
        [&](const fs::path& out) {
            return e->DecryptFile((dir / "stream").wstring().c_str(), out.wstring().c_str(), nullptr);
        },
    };
    for (const auto& operation : operations) {
        for (const char* name : {"link", "dangling", "fifo", "directory"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(operation(dir / name), E_INVALIDARG);
        }
        EXPECT_EQ(operation("/dev/null"), E_INVALIDARG);

        // A FIFO with a reader is refused too, and given nothing.
        const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(operation(dir / "fifo"), E_INVALIDARG);
        char byte;
        EXPECT_LE(::read(reader, &byte, 1), 0);
        ::close(reader);
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir / "mine"), "the test's own file");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_empty(dir / "directory"));
}

TEST_F(OpenFiles, CreatedOutputsAreOwnerOnlyAndExistingOnesKeepTheirMode) {
    const mode_t previous = ::umask(022);
    vtkm_test::WriteFile(dir / "plain", "plaintext");
    ASSERT_EQ(e->EncryptFile((dir / "plain").wstring().c_str(), (dir / "whole").wstring().c_str()), S_OK);
    vtkm_test::WriteFile(dir / "stream", Str(*EncryptContents(*e, "plaintext")));
    ASSERT_EQ(e->DecryptFile((dir / "whole").wstring().c_str(), (dir / "fromWhole").wstring().c_str(), nullptr), S_OK);
    ASSERT_EQ(e->DecryptFile((dir / "stream").wstring().c_str(), (dir / "fromStream").wstring().c_str(), nullptr),
              S_OK);
    for (const char* name : {"whole", "fromWhole", "fromStream"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }

    vtkm_test::WriteFile(dir / "existing", "older and longer contents");
    fs::permissions(dir / "existing", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(e->DecryptFile((dir / "stream").wstring().c_str(), (dir / "existing").wstring().c_str(), nullptr),
              S_OK);
    EXPECT_EQ(vtkm_test::ReadFile(dir / "existing"), "plaintext");
    EXPECT_EQ(fs::status(dir / "existing").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ::umask(previous);
}

}  // namespace
