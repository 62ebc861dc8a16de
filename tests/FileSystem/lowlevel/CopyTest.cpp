// Copies between paths, descriptors and streams.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "FileSystem/LowLevelFile.h"
#include "LowLevelSupport.h"
#include "FileSystem/FileSystemTestSupport.h"
#include "TestSupport.h"
#include "platform/Error.h"
#include "platform/FaultInjection.h"

namespace {

using namespace vtkm_test;
namespace F = VFileSystem::File;
namespace fs = std::filesystem;

enum class Kind { PathToPath, PathToPathWithBuffer, DescriptorToDescriptor, DescriptorToPath, StreamToStream, StreamToPath };

// Gives the text for each kind in generated test names and in SCOPED_TRACE output; the "?" return
// is reached only by a value outside the six enumerators.
const char* KindName(Kind k) {
    switch (k) {
        case Kind::PathToPath: return "PathToPath";
        case Kind::PathToPathWithBuffer: return "PathToPathWithBuffer";
        case Kind::DescriptorToDescriptor: return "DescriptorToDescriptor";
        case Kind::DescriptorToPath: return "DescriptorToPath";
        case Kind::StreamToStream: return "StreamToStream";
        case Kind::StreamToPath: return "StreamToPath";
    }
    return "?";
}

// Runs one copy of `kind` from `source` to `destination` through a buffer of
// `bufferSize` where the overload takes one.
void RunCopy(Kind kind, const std::wstring& source, const std::wstring& destination, std::size_t bufferSize) {
    // The buffer is made for every kind, but only the descriptor and stream overloads and
    // PathToPathWithBuffer receive it; PathToPath and the two ToPath kinds call the overloads that
    // take no buffer.
    BinaryPtr buffer = MakeBuffer(bufferSize);
    switch (kind) {
        case Kind::PathToPath: F::Copy(source.c_str(), destination.c_str()); break;
        case Kind::PathToPathWithBuffer: F::Copy(source.c_str(), destination.c_str(), buffer.get()); break;
        case Kind::DescriptorToDescriptor: {
            Fd in(F::OpenDescriptor(source.c_str(), F::OpenRead));
            Fd out(F::OpenDescriptor(destination.c_str(), F::OpenWrite));
            F::Copy(in.get(), out.get(), buffer.get());
            break;
        }
        case Kind::DescriptorToPath: {
            Fd in(F::OpenDescriptor(source.c_str(), F::OpenRead));
            F::Copy(in.get(), destination.c_str());
            break;
        }
        case Kind::StreamToStream: {
            Stream in(F::OpenStream(source.c_str(), F::OpenRead));
            Stream out(F::OpenStream(destination.c_str(), F::OpenWrite));
            F::Copy(in.get(), out.get(), buffer.get());
            break;
        }
        case Kind::StreamToPath: {
            Stream in(F::OpenStream(source.c_str(), F::OpenRead));
            F::Copy(in.get(), destination.c_str());
            break;
        }
    }
}

const Kind kKinds[] = {Kind::PathToPath,     Kind::PathToPathWithBuffer, Kind::DescriptorToDescriptor,
                       Kind::DescriptorToPath, Kind::StreamToStream,     Kind::StreamToPath};
// With the 16384-byte buffer passed at the RunCopy call below, 16383, 16384 and 16385 end one byte
// short of, exactly on, and one byte past a buffer boundary; 1 << 20 is 1048576 bytes, or 64 full
// buffers; 0 covers an empty source.
const std::size_t kSizes[] = {0, 1, 16383, 16384, 16385, 1 << 20};

class LowLevelCopySizeTest : public testing::TestWithParam<std::tuple<Kind, std::size_t>> {};

TEST_P(LowLevelCopySizeTest, ProducesAnIdenticalFileAndClosesWhatItOpened) {
    const auto [kind, size] = GetParam();
    TempDir dir;
    // The second argument changes with the size, so each case copies different bytes and a stale
    // destination from another case cannot match by chance.
    const std::string data = PatternBytes(size, static_cast<unsigned>(size));
    WriteFile(dir / "in", data);
    // A longer old destination must not leave its tail behind.
    WriteFile(dir / "out", std::string(20000, 'o'));
    // The count is taken after the setup writes, so the check after the copy sees only descriptors
    // that RunCopy opened and left open.
    const auto before = OpenDescriptorCount();
    RunCopy(kind, Wide(dir / "in"), Wide(dir / "out"), 16384);
    EXPECT_EQ(OpenDescriptorCount(), before);
    // For a 16384-byte source, the old 20000-byte destination would leave 3616 trailing 'o' bytes
    // if the copy wrote over it without truncating, and this comparison would fail.
    EXPECT_EQ(ReadFile(dir / "out"), data);
    EXPECT_EQ(ReadFile(dir / "in"), data);
}

// testing::Combine gives 6 kinds times 6 sizes, 36 cases, named like PathToPath_16384 by the
// lambda.
INSTANTIATE_TEST_SUITE_P(KindsAndSizes, LowLevelCopySizeTest, testing::Combine(testing::ValuesIn(kKinds), testing::ValuesIn(kSizes)),
                         [](const testing::TestParamInfo<LowLevelCopySizeTest::ParamType>& info) {
                             return std::string(KindName(std::get<0>(info.param))) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(LowLevelCopyTest, SmallBuffersAndSourcePositions) {
    TempDir dir;
    const std::string data = PatternBytes(1000, 7);
    WriteFile(dir / "in", data);
    const std::wstring in = Wide(dir / "in");
    const std::wstring out = Wide(dir / "out");
    // Sizes 1 and 3 force many passes of the copy loop; 999, 1000 and 1001 put the 1000-byte file
    // just over, exactly on, and just under one buffer.
    for (std::size_t bufferSize : {1, 3, 999, 1000, 1001}) {
        SCOPED_TRACE(bufferSize);
        BinaryPtr buffer = MakeBuffer(bufferSize);
        F::Copy(in.c_str(), out.c_str(), buffer.get());
        EXPECT_EQ(ReadFile(dir / "out"), data);

        // Descriptor and stream copies start at the source's position and
        // write at the destination's.
        {
            Fd src(F::OpenDescriptor(in.c_str(), F::OpenRead));
            Fd dst(F::OpenDescriptor(out.c_str(), F::OpenWrite));
            // The result is data.substr(100), 900 bytes where out held 1000, so opening out with
            // OpenWrite must truncate it, and the copy must begin at the source's set position.
            F::SetPosition(src.get(), 100);
            F::Copy(src.get(), dst.get(), buffer.get());
        }
        EXPECT_EQ(ReadFile(dir / "out"), data.substr(100));
        {
            Stream src(F::OpenStream(in.c_str(), F::OpenRead));
            // OpenReadUpdate keeps out's 900 bytes; the destination at 5 and the source at 990
            // mean 10 bytes are written over offsets 5 to 14.
            Stream dst(F::OpenStream(out.c_str(), F::OpenReadUpdate));
            F::SetPosition(src.get(), 990);
            F::SetPosition(dst.get(), 5);
            F::Copy(src.get(), dst.get(), buffer.get());
        }
        // Traced: offsets 0 to 4 stay data[100..105), offsets 5 to 14 become data[990..1000), and
        // offsets 15 to 899 stay data[115..1000), for 900 bytes in all.
        EXPECT_EQ(ReadFile(dir / "out"), data.substr(100, 5) + data.substr(990) + data.substr(115));
    }
}

// Each failing copy: what it throws, and that it closed what it opened.
class LowLevelCopyFailureTest : public testing::Test {
protected:
    // A 1 MiB source makes the failing copies span many buffers; "old" is the destination whose
    // short contents must survive the refused copies.
    void SetUp() override {
        WriteFile(dir_ / "in", PatternBytes(1 << 20));
        WriteFile(dir_ / "old", "old contents");
        // Taken after SetUp's own writes, so TearDown's equal count shows the failing copy closed
        // everything it opened.
        before_ = OpenDescriptorCount();
    }
    void TearDown() override { EXPECT_EQ(OpenDescriptorCount(), before_) << "a descriptor leaked"; }

    TempDir dir_;
    // Members initialize in declaration order, so dir_ must stay declared before in_ and old_,
    // which are built from it.
    std::wstring in_ = Wide(dir_ / "in");
    std::wstring old_ = Wide(dir_ / "old");
    std::ptrdiff_t before_ = 0;
    // Declared last, so it is destroyed first, before dir_; the tests below arm faults with
    // platform::fault::Arm while it lives.
    platform::fault::ScopedDisarm disarm_;
};

TEST_F(LowLevelCopyFailureTest, MissingSourceLeavesTheDestinationAlone) {
    const std::wstring missing = Wide(dir_ / "missing");
    for (Kind kind : {Kind::PathToPath, Kind::PathToPathWithBuffer}) {
        // The message names the missing source, so the failure comes from opening the source, and
        // the later check shows old was not truncated first.
        ExpectFailure([&] { RunCopy(kind, missing, old_, 16); }, platform::kErrorFileNotFound,
                      L"VFileSystem::File::OpenDescriptor: ::CreateFileW failed for '" + missing + L"'.");
    }
    EXPECT_EQ(ReadFile(dir_ / "old"), "old contents");
}

TEST_F(LowLevelCopyFailureTest, DestinationThatCannotBeOpened) {
    // The parent folder "missing" does not exist, so opening this destination fails; even the
    // stream kinds report it through OpenDescriptor.
    const std::wstring bad = Wide(dir_ / "missing" / "out");
    for (Kind kind : kKinds) {
        SCOPED_TRACE(KindName(kind));
        ExpectFailure([&] { RunCopy(kind, in_, bad, 16384); }, fs_test::kMissingFolderCode,
                      L"VFileSystem::File::OpenDescriptor: ::CreateFileW failed for '" + bad + L"'.");
    }
}

TEST_F(LowLevelCopyFailureTest, SameFileIsRefusedAndKept) {
    const std::string data = ReadFile(dir_ / "in");
    // The hard link gives the source a second name, so the refusal must compare files rather than
    // path strings.
    fs::create_hard_link(dir_ / "in", dir_ / "link");
    const std::wstring link = Wide(dir_ / "link");
    const std::wstring text = L"VFileSystem::File::Copy: Source and destination are the same file.";
    for (Kind kind : kKinds) {
        SCOPED_TRACE(KindName(kind));
        if (kind == Kind::DescriptorToDescriptor || kind == Kind::StreamToStream) {
            // Both ends opened by the caller, neither cut: reading and writing
            // one file would copy it into itself.
            BinaryPtr buffer = MakeBuffer(64);
            Fd a(F::OpenDescriptor(in_.c_str(), F::OpenRead));
            // OpenAppend, like OpenAppendUpdate below, opens without truncating, so a copy that
            // went ahead would read and grow the same file.
            Fd b(F::OpenDescriptor(link.c_str(), F::OpenAppend));
            ExpectFailure([&] { F::Copy(a.get(), b.get(), buffer.get()); }, platform::kErrorInvalidParameter, text);
            Stream s(F::OpenStream(in_.c_str(), F::OpenReadUpdate));
            Stream t(F::OpenStream(link.c_str(), F::OpenAppendUpdate));
            ExpectFailure([&] { F::Copy(s.get(), t.get(), buffer.get()); }, platform::kErrorInvalidParameter, text);
        } else {
            // For the kinds whose destination is a path, both the identical path and the link are
            // refused before the destination open could truncate the source, which the check after
            // the branch confirms for each kind.
            ExpectFailure([&] { RunCopy(kind, in_, in_, 16384); }, platform::kErrorInvalidParameter, text);
            ExpectFailure([&] { RunCopy(kind, in_, link, 16384); }, platform::kErrorInvalidParameter, text);
        }
        EXPECT_EQ(ReadFile(dir_ / "in"), data);
    }
}

TEST_F(LowLevelCopyFailureTest, EmptyOrMissingBufferIsRefusedBeforeAnythingOpens) {
    BinaryPtr empty = MakeBuffer(0);
    const std::wstring text = L"VFileSystem::File::Copy: Invalid buffer.";
    // Tries a zero-size buffer and a null pointer; each of the three buffer-taking overloads gives
    // the same message for both.
    for (VDataType::Binary* buffer : {empty.get(), static_cast<VDataType::Binary*>(nullptr)}) {
        ExpectFailure([&] { F::Copy(in_.c_str(), old_.c_str(), buffer); }, platform::kErrorInvalidParameter, text);
        Fd a(F::OpenDescriptor(in_.c_str(), F::OpenRead));
        Fd b(F::OpenDescriptor(old_.c_str(), F::OpenAppend));
        ExpectFailure([&] { F::Copy(a.get(), b.get(), buffer); }, platform::kErrorInvalidParameter, text);
        Stream s(F::OpenStream(in_.c_str(), F::OpenRead));
        Stream t(F::OpenStream(old_.c_str(), F::OpenAppend));
        ExpectFailure([&] { F::Copy(s.get(), t.get(), buffer); }, platform::kErrorInvalidParameter, text);
    }
    // old keeps its contents, so the path overload checks the buffer before it opens, and
    // truncates, the destination.
    EXPECT_EQ(ReadFile(dir_ / "old"), "old contents");
}

TEST_F(LowLevelCopyFailureTest, BadEndsAreReportedBeforeAnythingMoves) {
    // Descriptor -1 is reported as a failed read, and the check below shows the path destination
    // was not truncated before that first read failed.
    ExpectFailure([&] { F::Copy(-1, old_.c_str()); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::Copy: ::read failed for file #-1.");
    ExpectFailure([&] { F::Copy(static_cast<std::FILE*>(nullptr), old_.c_str()); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::Read: ::fread failed.");
    EXPECT_EQ(ReadFile(dir_ / "old"), "old contents");

    BinaryPtr buffer = MakeBuffer(16);
    Fd src(F::OpenDescriptor(in_.c_str(), F::OpenRead));
    ExpectFailure([&] { F::Copy(src.get(), -1, buffer.get()); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::Copy: ::write failed for file #-1.");
    ExpectFailure([&] { F::Copy(-1, src.get(), buffer.get()); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::Copy: ::read failed for file #-1.");
    // Position 0 shows that neither failed copy left src advanced, including the one whose bad end
    // was the destination.
    EXPECT_EQ(F::GetPosition(src.get()), 0);
    Stream s(F::OpenStream(in_.c_str(), F::OpenRead));
    // A null destination stream is reported through Write and a null source through Read, each as
    // an invalid handle.
    ExpectFailure([&] { F::Copy(s.get(), nullptr, buffer.get()); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::Write: Failed.");
    ExpectFailure([&] { F::Copy(nullptr, s.get(), buffer.get()); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::Read: ::fread failed.");
    EXPECT_EQ(F::GetPosition(s.get()), 0);
}

TEST_F(LowLevelCopyFailureTest, ReadFailures) {
    BinaryPtr buffer = MakeBuffer(16384);
    // Write-only sources cannot be read.
    Fd src(F::OpenDescriptor(old_.c_str(), F::OpenAppend));
    Fd dst(F::OpenDescriptor(Wide(dir_ / "out").c_str(), F::OpenWrite));
#if defined(_WIN32)  // ReadFile refuses a handle without read access as access denied
    const std::uint32_t writeOnly = platform::kErrorAccessDenied;
#else
    const std::uint32_t writeOnly = platform::kErrorInvalidHandle;
#endif
    // The expected text embeds the source's descriptor number, which is known only after it is
    // opened.
    ExpectFailure([&] { F::Copy(src.get(), dst.get(), buffer.get()); }, writeOnly,
                  L"VFileSystem::File::Copy: ::read failed for file #" + std::to_wstring(src.get()) + L".");
    Stream s(F::OpenStream(old_.c_str(), F::OpenAppend));
    Stream t(F::OpenStream(Wide(dir_ / "out").c_str(), F::OpenWrite));
    ExpectFailure([&] { F::Copy(s.get(), t.get(), buffer.get()); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::Read: ::fread failed.");
    // An injected read error in the middle of a descriptor copy.
    Fd in(F::OpenDescriptor(in_.c_str(), F::OpenRead));
    // With a 16384-byte buffer the 1 MiB source needs many reads, so the armed read fault with EIO
    // falls inside the copy and surfaces as kErrorIoDevice naming the source descriptor.
    platform::fault::Arm(platform::FaultKind::Read, 3, EIO);
    ExpectFailure([&] { F::Copy(in.get(), dst.get(), buffer.get()); }, platform::kErrorIoDevice,
                  L"VFileSystem::File::Copy: ::read failed for file #" + std::to_wstring(in.get()) + L".");
}

TEST_F(LowLevelCopyFailureTest, FullDeviceFailsTheWrite) {
    for (Kind kind : {Kind::PathToPath, Kind::StreamToPath}) {
        SCOPED_TRACE(KindName(kind));
        // Writes to /dev/full fail with ENOSPC, which maps to kErrorDiskFull; these two kinds
        // report it through Write.
        ExpectFailure([&] { RunCopy(kind, in_, L"/dev/full", 16384); }, platform::kErrorDiskFull,
                      L"VFileSystem::File::Write: Failed.");
    }
    // Only a prefix is checked because the destination descriptor is opened inside Copy and its
    // number is not known here.
    ExpectFailurePrefix([&] { RunCopy(Kind::DescriptorToPath, in_, L"/dev/full", 16384); }, platform::kErrorDiskFull,
                        L"VFileSystem::File::Copy: ::write failed for file #");
    BinaryPtr buffer = MakeBuffer(100);
    Fd src(F::OpenDescriptor(in_.c_str(), F::OpenRead));
    Fd full(F::OpenDescriptor(L"/dev/full", F::OpenWrite));
    ExpectFailure([&] { F::Copy(src.get(), full.get(), buffer.get()); }, platform::kErrorDiskFull,
                  L"VFileSystem::File::Copy: ::write failed for file #" + std::to_wstring(full.get()) + L".");
    // A stream buffers what it is given; the flush at the end reports it.
    Stream s(F::OpenStream(old_.c_str(), F::OpenRead));
    // old holds only 12 bytes, which the stream accepts without error, so the failure first
    // appears when the copy flushes.
    Stream t(F::OpenStream(L"/dev/full", F::OpenWrite));
    ExpectFailure([&] { F::Copy(s.get(), t.get(), buffer.get()); }, platform::kErrorDiskFull,
                  L"VFileSystem::File::Flush: ::fflush failed.");
}

TEST_F(LowLevelCopyFailureTest, FailedCopyToAPathLeavesAnEmptyDestination) {
    for (Kind kind : {Kind::PathToPath, Kind::PathToPathWithBuffer, Kind::StreamToPath}) {
        SCOPED_TRACE(KindName(kind));
        // Rewritten each pass because the previous pass left old empty.
        WriteFile(dir_ / "old", "old contents");
        platform::fault::Arm(platform::FaultKind::Write, 3, ENOSPC);
        ExpectFailure([&] { RunCopy(kind, in_, old_, 16384); }, platform::kErrorDiskFull,
                      L"VFileSystem::File::Write: Failed.");
        // Size 0, not the bytes written before the armed write fault, shows that a failed copy to
        // a path leaves no partial content.
        EXPECT_EQ(fs::file_size(dir_ / "old"), 0u);
    }
    WriteFile(dir_ / "old", "old contents");
    platform::fault::Arm(platform::FaultKind::Write, 3, ENOSPC);
    // Prefix only, for the same reason as the /dev/full case: the destination descriptor number is
    // chosen inside Copy.
    ExpectFailurePrefix([&] { RunCopy(Kind::DescriptorToPath, in_, old_, 16384); }, platform::kErrorDiskFull,
                        L"VFileSystem::File::Copy: ::write failed for file #");
    EXPECT_EQ(fs::file_size(dir_ / "old"), 0u);
}

TEST_F(LowLevelCopyFailureTest, FailedSyncIsReported) {
    BinaryPtr buffer = MakeBuffer(16384);
    for (Kind kind : kKinds) {
        SCOPED_TRACE(KindName(kind));
        platform::fault::Arm(platform::FaultKind::Sync, 1, EIO);
        // The flush text depends on the destination kind: descriptor destinations report _commit,
        // while the stream kinds and both path-to-path kinds report fflush.
        const bool descriptors = kind == Kind::DescriptorToDescriptor || kind == Kind::DescriptorToPath;
        ExpectFailure([&] { RunCopy(kind, in_, Wide(dir_ / "out"), 16384); }, platform::kErrorIoDevice,
                      descriptors ? L"VFileSystem::File::Flush: ::_commit failed."
                                  : L"VFileSystem::File::Flush: ::fflush failed.");
    }
}

TEST(LowLevelCopyTest, EmptySourceOnlyFlushesTheDestination) {
    TempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "out", "kept");
    BinaryPtr buffer = MakeBuffer(16);
    Fd src(F::OpenDescriptor(Wide(dir / "empty").c_str(), F::OpenRead));
    // OpenReadUpdate does not truncate, so "kept" survives unless something is written.
    Fd dst(F::OpenDescriptor(Wide(dir / "out").c_str(), F::OpenReadUpdate));
    // Declared before the Arm calls so the faults it covers are in place for the whole test; this
    // test has no fixture to hold one.
    platform::fault::ScopedDisarm disarm;
    platform::fault::Arm(platform::FaultKind::Write, 1, EIO);
    platform::fault::Arm(platform::FaultKind::Sync, 1, EIO);
    // No write is attempted (the write fault stays armed); the flush is.
    ExpectFailure([&] { F::Copy(src.get(), dst.get(), buffer.get()); }, platform::kErrorIoDevice,
                  L"VFileSystem::File::Flush: ::_commit failed.");
    // Zero write calls since arming shows that an empty source makes Copy skip writing and go
    // straight to the flush.
    EXPECT_EQ(platform::fault::CallsSinceArmed(platform::FaultKind::Write), 0u);
    EXPECT_EQ(ReadFile(dir / "out"), "kept");
}

}  // namespace
