// Block streams over files: writing into a WriteableFile, reading from a
// ReadableFile, and what each does when the file fails it.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "FileSystem/File.h"
#include "StreamTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace vtkm_test;
using VSerialization::ReadBlockStream;
using VSerialization::WriteBlockStream;
namespace fs = std::filesystem;

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

WriteStreamPtr NewFileWriter(const fs::path& path, bool truncateAtEnd = true,
                             VFileSystem::CloseMode mode = VFileSystem::DeleteOnDestroy) {
    VFileSystem::WriteableFilePtr file = VFileSystem::CreateWriteableFile(path.wstring().c_str(), mode);
    WriteStreamPtr stream(VSerialization::CreateSafeWriteBlockStream(file, 1, truncateAtEnd));
    EXPECT_FALSE(file) << "the stream did not take the file over";
    return stream;
}

ReadStreamPtr NewFileReader(const fs::path& path, std::int64_t position = 0) {
    VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile(path.wstring().c_str());
    if (position != 0) file->SetPosition(position);
    ReadStreamPtr stream(VSerialization::GetReadBlockStreamFromFile(file));
    EXPECT_FALSE(file) << "the stream did not take the file over";
    return stream;
}

class BlockStreamFile : public ::testing::Test {
protected:
    TempDir dir_;
    fs::path path_ = dir_ / "stream.bin";
};

// ---------------------------------------------------------------------------
// Round trips, and the same bytes as in memory.

TEST_F(BlockStreamFile, WrittenFileHoldsTheMemoryStreamsBytes) {
    for (auto [write, read] : {std::pair{&WriteSmallSample, &ReadSmallSample},
                               std::pair{&WriteLargeSample, &ReadLargeSample}}) {
        WriteStreamPtr w = NewFileWriter(path_);
        write(*w);
        w.reset();  // Release: commits and closes
        EXPECT_EQ(ReadFile(path_), AsString(SampleBytes(write)));

        ReadStreamPtr r = NewFileReader(path_);
        read(*r);
        fs::remove(path_);
    }
}

TEST_F(BlockStreamFile, ReaderTakesMemoryWrittenBytes) {
    WriteFile(path_, AsString(SampleBytes(WriteLargeSample)));
    ReadStreamPtr r = NewFileReader(path_);
    ReadLargeSample(*r);
}

// Value headers that straddle the reader's buffer refills, at every offset.
TEST_F(BlockStreamFile, ValuesAcrossBufferRefills) {
    for (std::uint32_t shift = 0; shift < 16; ++shift) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        const Bytes filler = Pattern(65536 - 16 - 8 - 8 + shift, 6);
        WriteStreamPtr w = NewFileWriter(path_);
        w->WriteBytes(filler.data(), static_cast<std::uint32_t>(filler.size()));
        w->WriteUInt64(0x1122334455667788ull);
        w->WriteGUID(kSampleGuid);
        w.reset();
        ReadStreamPtr r = NewFileReader(path_);
        Bytes read(filler.size());
        r->ReadBytes(read.data(), static_cast<std::uint32_t>(read.size()));
        EXPECT_EQ(read, filler);
        EXPECT_EQ(r->ReadUInt64(), 0x1122334455667788ull);
        EXPECT_EQ(r->ReadGUID(), kSampleGuid);
        EXPECT_EQ(r->BytesRemaining(), 0);
    }
}

TEST_F(BlockStreamFile, TruncatedFileAtEveryLengthFailsCleanly) {
    const Bytes full = SampleBytes(WriteSmallSample);
    for (std::size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        WriteFile(path_, std::string(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)));
        ReadStreamPtr r = NewFileReader(path_);
        EXPECT_LE(ExpectReadStreamException([&] { ReadSmallSample(*r); }).GetOffset(), length);
        EXPECT_GE(r->BytesRemaining(), 0);
    }
}

// ---------------------------------------------------------------------------
// The write stream's file.

// After Release the file is closed: the path can be reopened and appended to,
// and a reader counts the appended bytes as not consumed, which is how the
// whole-file form finds its ciphertext.
TEST_F(BlockStreamFile, ReleaseClosesSoThePathCanBeAppendedTo) {
    WriteStreamPtr w = NewFileWriter(path_);
    w->WriteString("VLTN_ENCRYPT_VER_10");
    w->BeginBlock(1);
    w->BeginBlock(2);
    w->WriteUInt32(0);
    w->WriteUInt32(0);
    w->EndBlock();
    w->EndBlock();
    w.reset();
    const std::uint64_t streamSize = fs::file_size(path_);

    VFileSystem::WriteableFilePtr again = VFileSystem::CreateWriteableFile(path_.wstring().c_str(),
                                                                           VFileSystem::DeleteOnDestroy);
    VFileSystem::WriteLockGuard guard(again.get(), VFileSystem::LockWait::OneAttempt);
    ASSERT_TRUE(guard.IsLocked());
    again->MoveToEnd();
    const Bytes trailer = Pattern(1000, 7);
    again->Write(trailer.data(), trailer.size());
    again->Close();
    guard.Unlock();

    ReadStreamPtr r = NewFileReader(path_);
    EXPECT_EQ(r->ReadString().str(), "VLTN_ENCRYPT_VER_10");
    EXPECT_EQ(r->BeginBlock(), 1);
    EXPECT_EQ(r->BeginBlock(), 2);
    EXPECT_EQ(r->ReadUInt32(), 0u);
    EXPECT_EQ(r->ReadUInt32(), 0u);
    r->EndBlock();
    r->EndBlock();
    EXPECT_EQ(r->BytesRemaining(), 1000);
    EXPECT_EQ(fs::file_size(path_) - static_cast<std::uint64_t>(r->BytesRemaining()), streamSize);
    EXPECT_EQ(ReadFile(path_).substr(streamSize), AsString(trailer));
}

// A write stream starts at the file's position and does not truncate first;
// with truncateAtEnd, Release cuts off older content behind the stream.
TEST_F(BlockStreamFile, TruncateAtEndDecidesWhatOlderContentStays) {
    const Bytes stream = SampleBytes(WriteSmallSample);
    const std::string old(5000, 'o');
    for (bool truncateAtEnd : {true, false}) {
        WriteFile(path_, old);
        WriteStreamPtr w = NewFileWriter(path_, truncateAtEnd);
        WriteSmallSample(*w);
        w.reset();
        const std::string expected =
            truncateAtEnd ? AsString(stream) : AsString(stream) + old.substr(stream.size());
        EXPECT_EQ(ReadFile(path_), expected) << "truncateAtEnd " << truncateAtEnd;
    }
}

TEST_F(BlockStreamFile, WriteStartsAtTheFilesPosition) {
    WriteFile(path_, "prefix");
    VFileSystem::WriteableFilePtr file = VFileSystem::CreateWriteableFile(path_.wstring().c_str(),
                                                                          VFileSystem::DeleteOnDestroy);
    file->MoveToEnd();
    WriteStreamPtr w(VSerialization::CreateSafeWriteBlockStream(file, 1, true));
    w->WriteUInt32(9);
    // Contents are the stream's own bytes, read back from the file.
    EXPECT_EQ(ContentsOf(*w), SampleBytes([](WriteBlockStream& s) { s.WriteUInt32(9); }));
    w->WriteUInt32(10);
    w.reset();
    ReadStreamPtr r = NewFileReader(path_, 6);
    EXPECT_EQ(r->ReadUInt32(), 9u);
    EXPECT_EQ(r->ReadUInt32(), 10u);
    EXPECT_EQ(r->BytesRemaining(), 0);
    EXPECT_EQ(ReadFile(path_).substr(0, 6), "prefix");
}

// Destroying the stream without Release commits nothing: the file object's
// CloseMode (here DeleteOnDestroy) removes the file.
TEST_F(BlockStreamFile, DiscardedStreamLeavesNoFile) {
    WriteStreamPtr w = NewFileWriter(path_);
    WriteLargeSample(*w);
    delete w.release();
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(BlockStreamFile, FactoriesKeepTheFileWhenTheyRefuse) {
    VFileSystem::WriteableFilePtr out = VFileSystem::CreateWriteableFile(path_.wstring().c_str(),
                                                                         VFileSystem::DeleteOnDestroy);
    EXPECT_THROW(VSerialization::CreateSafeWriteBlockStream(out, 2, true), VBase::Message);
    EXPECT_TRUE(out);
    out.reset();

    VFileSystem::WriteableFilePtr noWriter;
    EXPECT_THROW(VSerialization::CreateSafeWriteBlockStream(noWriter, 1, true), VBase::Message);
    VFileSystem::ReadableFilePtr noReader;
    EXPECT_THROW(VSerialization::GetReadBlockStreamFromFile(noReader), VBase::Message);
}

// ---------------------------------------------------------------------------
// The read stream's file.

// A stream that starts inside a file: offsets and the count of bytes not
// consumed are the file's.
TEST_F(BlockStreamFile, ReaderStartsAtTheFilesPosition) {
    const Bytes stream = SampleBytes(WriteSmallSample);
    WriteFile(path_, std::string(100, 'j') + AsString(stream) + std::string(50, 't'));
    ReadStreamPtr r = NewFileReader(path_, 100);
    EXPECT_EQ(r->BytesRemaining(), static_cast<std::int64_t>(stream.size() + 50));
    ReadSmallSampleSkipping(*r);
    EXPECT_EQ(r->BytesRemaining(), 50);
    EXPECT_EQ(ExpectReadStreamException([&] { r->ReadUInt32(); }).GetOffset(), 100 + stream.size());

    ReadStreamPtr bad = NewFileReader(path_, 99);
    EXPECT_EQ(ExpectReadStreamException([&] { bad->ReadString(); }).GetOffset(), 99u);
}

// The count of bytes not consumed follows the file's size as it is now.
TEST_F(BlockStreamFile, BytesRemainingFollowsTheFile) {
    WriteFile(path_, AsString(SampleBytes([](WriteBlockStream& w) { w.WriteUInt32(1); })));
    ReadStreamPtr r = NewFileReader(path_);
    EXPECT_EQ(r->ReadUInt32(), 1u);
    EXPECT_EQ(r->BytesRemaining(), 0);
    {
        std::ofstream append(path_, std::ios::binary | std::ios::app);
        append << "12345";
    }
    EXPECT_EQ(r->BytesRemaining(), 5);
}

// A file that shrinks under the reader fails the read, and the stream.
TEST_F(BlockStreamFile, FileShrinkingUnderTheReaderFails) {
    const Bytes bytes = SampleBytes(WriteLargeSample);
    // Inside the first string (read through the buffer), and inside the
    // first large raw-bytes value (read directly).
    for (std::uintmax_t cutAt : {std::uintmax_t{1000}, std::uintmax_t{200000}}) {
        SCOPED_TRACE("cut at " + std::to_string(cutAt));
        WriteFile(path_, AsString(bytes));
        ReadStreamPtr r = NewFileReader(path_);
        fs::resize_file(path_, cutAt);
        EXPECT_THROW(ReadLargeSample(*r), VBase::Message);
        ExpectReadStreamException([&] { r->ReadUInt64(); });
    }
}

#if !defined(_WIN32)  // a fork()ed child under RLIMIT_FSIZE
// ---------------------------------------------------------------------------
// Writes that the file refuses. A child process writes under a file-size
// limit; its exit code tells what it saw.

enum ChildResult { kAsExpected = 0, kNoThrow = 10, kWrongThrow, kNoRethrow, kFileLeft, kReleaseDidNotThrow };

int WriteUnderSizeLimit(const fs::path& path, bool largeValue) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 4096;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
    WriteBlockStream* w = nullptr;
    {
        VFileSystem::WriteableFilePtr file = VFileSystem::CreateWriteableFile(path.wstring().c_str(),
                                                                              VFileSystem::DeleteOnDestroy);
        w = VSerialization::CreateSafeWriteBlockStream(file, 1, true);
    }
    const Bytes big = Pattern(100000, 8);
    if (largeValue) {
        // Goes to the file at once and fails there.
        try {
            w->WriteBytes(big.data(), static_cast<std::uint32_t>(big.size()));
            return kNoThrow;
        } catch (const VSerialization::ReadStreamException&) {
            return kWrongThrow;
        } catch (const VBase::Message& m) {
            if (m.GetDomain() != VBase::MESSAGE_DOMAIN_SERVER) return kWrongThrow;
        }
        // The stream is broken now: the same failure comes back.
        try {
            w->WriteUInt32(1);
            return kNoRethrow;
        } catch (const VBase::Message&) {
        }
    } else {
        // Small values stay in the buffer; the failure surfaces at Release.
        for (int i = 0; i < 1000; ++i) w->WriteUInt32(static_cast<std::uint32_t>(i));
    }
    try {
        w->Release();
        return kReleaseDidNotThrow;
    } catch (const VBase::Message&) {
    }
    return fs::exists(path) ? kFileLeft : kAsExpected;
}

TEST_F(BlockStreamFile, FailedFileWriteThrowsAndCommitsNothing) {
    for (bool largeValue : {true, false}) {
        EXPECT_EXIT(_exit(WriteUnderSizeLimit(path_, largeValue)), ::testing::ExitedWithCode(kAsExpected), "")
            << (largeValue ? "large value" : "small values");
    }
}
#endif

}  // namespace
