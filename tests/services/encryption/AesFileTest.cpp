// The AES encryptor's file operations on real files of the file-system layer.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem/File.h"
#include "TestSupport.h"
#include "services/TextCodec.h"
#include "services/VEncryptor.h"

namespace {

using Bytes = std::string;  // file contents

constexpr std::size_t kHeader = 4 + 24 + 32;
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kFull = 16384 + 16;
constexpr std::size_t MiB = 1024 * 1024;

const wchar_t kTamperedFile[] =
    L"Decryption failed. Either the encrypted file may have been modified or the decryption key is different from "
    L"the encryption key.";

Bytes Pattern(std::size_t size, unsigned seed = 0) {
    Bytes b(size, '\0');
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>(i * 131 + seed + (i >> 9));
    return b;
}

std::size_t ContainerSize(std::size_t plain) { return kHeader + plain / 16384 * kFull + plain % 16384 + 16; }

using EncryptorPtr = std::unique_ptr<VEncryptor::AESEncryptorDecryptor>;

EncryptorPtr MakeEncryptor(unsigned char first = 0) {
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(first + i);
    return EncryptorPtr(VEncryptor::CreateAESEncryptorDecryptor(key, sizeof key, VEncryptor::AES_ENCRYPTION_VERSION_3));
}

class AesFile : public testing::Test {
protected:
    std::wstring PathOf(const char* name) const { return (dir_ / name).wstring(); }

    // Runs `operation` from `input` (a file holding `inputBytes`, read from
    // `inputStart`) to `output` (a file holding `outputPrefix`, written from
    // its end). Returns the output file's contents afterwards; the output
    // position must have advanced to its end.
    Bytes Run(void (VEncryptor::AESEncryptorDecryptor::*operation)(VFileSystem::ReadableFile&, VFileSystem::WriteableFile&),
              VEncryptor::AESEncryptorDecryptor& encryptor, const Bytes& inputBytes, std::size_t inputStart = 0,
              const Bytes& outputPrefix = Bytes()) {
        vtkm_test::WriteFile(dir_ / "in", inputBytes);
        vtkm_test::WriteFile(dir_ / "out", outputPrefix);
        auto input = VFileSystem::CreateReadableFile(PathOf("in").c_str());
        auto output = VFileSystem::CreateWriteableFile(PathOf("out").c_str(), VFileSystem::KeepOnDestroy);
        input->SetPosition(static_cast<std::int64_t>(inputStart));
        output->SetPosition(static_cast<std::int64_t>(outputPrefix.size()));
        (encryptor.*operation)(*input, *output);
        const std::int64_t end = output->GetPosition();
        output->Close();
        Bytes result = vtkm_test::ReadFile(dir_ / "out");
        EXPECT_EQ(end, static_cast<std::int64_t>(result.size()));
        return result;
    }

    Bytes Encrypt(VEncryptor::AESEncryptorDecryptor& e, const Bytes& plain) {
        return Run(&VEncryptor::AESEncryptorDecryptor::EncryptFile, e, plain);
    }
    Bytes Decrypt(VEncryptor::AESEncryptorDecryptor& e, const Bytes& sealed) {
        return Run(&VEncryptor::AESEncryptorDecryptor::DecryptFile, e, sealed);
    }

    // A decryption that must fail with the tampered-file text and leave the
    // output exactly as it was (a prefix that was there, nothing after it).
    void ExpectDecryptFails(VEncryptor::AESEncryptorDecryptor& e, const Bytes& sealed) {
        const Bytes prefix = "kept prefix";
        try {
            Run(&VEncryptor::AESEncryptorDecryptor::DecryptFile, e, sealed, 0, prefix);
            ADD_FAILURE() << "no exception";
        } catch (const VBase::ExceptionImpl<VEncryptor::BadDecryptionException>& failure) {
            EXPECT_EQ(failure.GetText(), kTamperedFile);
            EXPECT_EQ(failure.GetID(), -1);
        }
        EXPECT_EQ(vtkm_test::ReadFile(dir_ / "out"), prefix);
    }

    vtkm_test::TempDir temp_;
    std::filesystem::path dir_ = temp_.Path();
};

// Sizes around the chunk, the 256 KiB I/O unit, 1 MiB and several units.
TEST_F(AesFile, RoundTripsEverySize) {
    auto encryptor = MakeEncryptor();
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{16384},
                             std::size_t{16385}, 16 * kChunk - 1, 16 * kChunk, 16 * kChunk + 1, MiB, MiB + 1,
                             3 * MiB + 16384 + 5}) {
        SCOPED_TRACE(size);
        const Bytes plain = Pattern(size);
        const Bytes sealed = Encrypt(*encryptor, plain);
        ASSERT_EQ(sealed.size(), ContainerSize(size));
        EXPECT_EQ(vtkm_test::ToHex(reinterpret_cast<const unsigned char*>(sealed.data()), 4), "c3564b02");
        EXPECT_EQ(Decrypt(*encryptor, sealed), plain);

        // A file container opens through file decryption only.
        std::size_t length = 0;
        std::unique_ptr<unsigned char, decltype(&std::free)> opened(
            encryptor->DecryptBuffer(sealed.data(), sealed.size(), &length), &std::free);
        EXPECT_EQ(opened, nullptr);
    }
}

// Input is read from its position to its end, output written at its
// position. A buffer container inside a file is not a file container.
TEST_F(AesFile, WorksFromTheFilesPositions) {
    auto encryptor = MakeEncryptor();
    const Bytes plain = Pattern(40000, 3);
    const Bytes junk = Pattern(777, 9);

    const Bytes out = Run(&VEncryptor::AESEncryptorDecryptor::EncryptFile, *encryptor, junk + plain, junk.size(), "head");
    ASSERT_EQ(out.size(), 4 + ContainerSize(plain.size()));
    EXPECT_EQ(out.substr(0, 4), "head");
    const Bytes back = Run(&VEncryptor::AESEncryptorDecryptor::DecryptFile, *encryptor, out, 4, "xy");
    EXPECT_EQ(back, "xy" + plain);

    std::size_t length = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> buffer(
        encryptor->EncryptBuffer(plain.data(), plain.size(), &length), &std::free);
    ASSERT_NE(buffer, nullptr);
    const Bytes container(reinterpret_cast<char*>(buffer.get()), length);
    ExpectDecryptFails(*encryptor, container);
}

// A change in any region fails and the output is cut back, also when the
// change sits megabytes in, after plaintext was already written.
TEST_F(AesFile, TamperedContainersFailAndLeaveNothingBehind) {
    auto encryptor = MakeEncryptor();
    const Bytes sealed = Encrypt(*encryptor, Pattern(2 * MiB + 100));
    const std::size_t firstMiB = kHeader + 64 * kFull;
    const struct {
        const char* region;
        std::size_t offset;
    } cases[] = {
        {"magic", 1},
        {"kind", 3},
        {"salt", 10},
        {"commitment", 40},
        {"first chunk", kHeader + 3},
        {"tag in the first unit", kHeader + kFull - 2},
        {"chunk after the first MiB", firstMiB + 100},
        {"tag at the end of the second MiB", firstMiB + 64 * kFull - 1},
        {"final chunk", sealed.size() - 20},
        {"final tag", sealed.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        Bytes bad = sealed;
        bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x04);
        ExpectDecryptFails(*encryptor, bad);
    }
    auto other = MakeEncryptor(1);
    SCOPED_TRACE("wrong key");
    ExpectDecryptFails(*other, sealed);
}

TEST_F(AesFile, TruncatedOrExtendedContainersFail) {
    auto encryptor = MakeEncryptor();
    for (std::size_t size : {std::size_t{2 * 16384}, std::size_t{2 * 16384 + 9}, MiB}) {
        SCOPED_TRACE(size);
        const Bytes sealed = Encrypt(*encryptor, Pattern(size));
        std::vector<std::size_t> cuts = {0, 3, 4, kHeader - 1, kHeader, kHeader + 1, sealed.size() - 1};
        for (std::size_t boundary = kHeader + kFull; boundary < sealed.size(); boundary += kFull) {
            cuts.push_back(boundary);
        }
        for (std::size_t cut : cuts) {
            SCOPED_TRACE(cut);
            ExpectDecryptFails(*encryptor, sealed.substr(0, cut));
        }
        ExpectDecryptFails(*encryptor, sealed + "!");
        ExpectDecryptFails(*encryptor, sealed + sealed.substr(sealed.size() - 16));
    }
}

// Runs `action`, which must throw the file layer's message whose text begins
// with `start`.
template <class F>
void ExpectFileLayerFailure(F action, const std::wstring& start) {
    try {
        action();
        ADD_FAILURE() << "no exception";
    } catch (const VBase::Message& failure) {
        EXPECT_EQ(failure.GetText().substr(0, start.size()), start) << VText::WideToUtf8(failure.ToString());
    }
}

// A real read failure (this process's memory read at address 0 fails with
// EIO) and a real write failure (the output is /dev/full) come out as the file
// layer's messages; the output is left as it was.
TEST_F(AesFile, ReadAndWriteFailuresAreThrown) {
    if (!std::filesystem::exists("/proc/self/mem") || !std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /proc/self/mem or /dev/full";
    }
    auto encryptor = MakeEncryptor();
    vtkm_test::WriteFile(dir_ / "out", "before");
    {
        auto input = VFileSystem::CreateReadableFile(L"/proc/self/mem");
        auto output = VFileSystem::CreateWriteableFile(PathOf("out").c_str(), VFileSystem::KeepOnDestroy);
        output->MoveToEnd();
        ExpectFileLayerFailure([&] { encryptor->EncryptFile(*input, *output); }, L"Failed to read");
        input->SetPosition(0);
        ExpectFileLayerFailure([&] { encryptor->DecryptFile(*input, *output); }, L"Failed to read");
        output->Close();
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "out"), "before");

    const Bytes plain = Pattern(100000);
    vtkm_test::WriteFile(dir_ / "in", plain);
    vtkm_test::WriteFile(dir_ / "sealed", Encrypt(*encryptor, plain));
    auto full = VFileSystem::CreateWriteableFile(L"/dev/full", VFileSystem::KeepOnDestroy);
    auto in = VFileSystem::CreateReadableFile(PathOf("in").c_str());
    ExpectFileLayerFailure([&] { encryptor->EncryptFile(*in, *full); }, L"Failed to write");
    auto sealed = VFileSystem::CreateReadableFile(PathOf("sealed").c_str());
    ExpectFileLayerFailure([&] { encryptor->DecryptFile(*sealed, *full); }, L"Failed to write");
}

#if !defined(_WIN32)  // a fork()ed child under RLIMIT_FSIZE
// Runs `body` in a child process whose files may not grow beyond `limit`
// bytes; returns the child's exit status (0 when `body` returned true).
int RunWithFileSizeLimit(std::size_t limit, const std::function<bool()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(3);
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
            _exit(4);
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}
#endif

#if !defined(_WIN32)  // a fork()ed child under RLIMIT_FSIZE
// A write that fails after earlier units reached the file (the file may not
// grow past 1.5 MiB, so a later write fails part-way) cuts the output back to
// where the operation started.
TEST_F(AesFile, FailedWriteCutsTheOutputBack) {
    auto encryptor = MakeEncryptor();
    const Bytes plain = Pattern(3 * MiB);
    vtkm_test::WriteFile(dir_ / "in", plain);
    vtkm_test::WriteFile(dir_ / "sealed", Encrypt(*encryptor, plain));
    for (bool decrypt : {false, true}) {
        SCOPED_TRACE(decrypt ? "decrypt" : "encrypt");
        vtkm_test::WriteFile(dir_ / "out", "prefix");
        const int status = RunWithFileSizeLimit(MiB + MiB / 2, [&] {
            auto input = VFileSystem::CreateReadableFile(PathOf(decrypt ? "sealed" : "in").c_str());
            auto output = VFileSystem::CreateWriteableFile(PathOf("out").c_str(), VFileSystem::KeepOnDestroy);
            output->MoveToEnd();
            try {
                if (decrypt) {
                    encryptor->DecryptFile(*input, *output);
                } else {
                    encryptor->EncryptFile(*input, *output);
                }
                return false;
            } catch (const VBase::Message& failure) {
                // The file layer's message, passed on unchanged.
                if (failure.GetText().rfind(L"Failed to write", 0) != 0) return false;
            }
            const bool cutBack = output->GetSize() == 6;
            output->Close();
            return cutBack;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(vtkm_test::ReadFile(dir_ / "out"), "prefix");
    }
}
#endif

}  // namespace
