#pragma once

// File objects of keymgmt's own making, handed to the library's operations
// on open files (EncryptOpenFile, DecryptOpenFile, EncryptOpenStream) where
// the bytes should not pass through an operating-system file of their own:
//
//  - SinkFile / SourceFile: a writeable or readable file that only moves
//    bytes forward, like a pipe (no position, no size, no lock). The library
//    cuts no such output back after a failure; the command's os::Output
//    throws the temporary away instead.
//  - LayoutUnpacker: takes either layout of encrypt-stream (a block stream
//    that holds a file's size and its bytes in raw-bytes values) as it is
//    written, checks it, and passes the file's bytes on.
//  - LayoutSource: yields a layout of a file, of known size or read up to its
//    end, reading the file's bytes from a source as they are needed.
//  - QueuedOutput: hands every write to a second thread that writes to OUT,
//    so that encryption and the kernel's copy into the page cache overlap.
//
// Failures are thrown as keymgmt::Failure.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileSystem/File.h"
#include "KeyManagement/EncryptorWrapper.h"
#include "tools/keymgmt/Failure.h"
#include "tools/keymgmt/Text.h"

namespace keymgmt {

namespace os {
class Output;
}

// The layouts of encrypt-stream, in the notation of docs/formats.md. The
// first, for a file whose size is known before its bytes are read:
//
//   string  "KEYMGMT_FILE_V1"
//   u64     the file's size n
//   bytes   ceil(n / kLayoutPiece) raw-bytes values: kLayoutPiece bytes each,
//           the last one holding the rest (none for an empty file)
//
// The second, for bytes read up to their end (standard input or a pipe):
//
//   string  "KEYMGMT_FILE_V2"
//   bytes   raw-bytes values of kLayoutPiece bytes each but the last, which
//           holds 1 to kLayoutPiece bytes (none for an empty file)
//   u64     the file's size n, which ends the layout
inline constexpr char kLayoutMarker[] = "KEYMGMT_FILE_V1";
inline constexpr char kOpenLayoutMarker[] = "KEYMGMT_FILE_V2";
static_assert(sizeof kLayoutMarker == sizeof kOpenLayoutMarker);
inline constexpr std::uint32_t kLayoutPiece = 1048576;
// A file size that is learned at the end (the second layout).
inline constexpr std::uint64_t kUnknownSize = KeyManager::kUnknownStreamSize;
// Stream header and marker string: how both layouts begin.
inline constexpr std::size_t kLayoutMarkerSize = 16 + 8 + sizeof kLayoutMarker - 1;
// The first layout's size for a file of `size` bytes.
std::uint64_t LayoutSize(std::uint64_t size);

// What SinkFile and SourceFile share: a name, and no position, size or lock.
template <class File>
class ForwardOnly : public File {
public:
    explicit ForwardOnly(const std::string& name) : name_(Wide(name)) {}

    const wchar_t* GetName() const override { return name_.c_str(); }
    bool IsSameFile(VBase::Message*) override { return false; }
    std::int64_t GetSize() override { throw NoPosition(); }
    std::int64_t GetPosition() override { throw NoPosition(); }
    std::int64_t MovePosition(std::int64_t) override { throw NoPosition(); }
    void SetPosition(std::int64_t) override { throw NoPosition(); }
    std::int64_t MoveToEnd() override { throw NoPosition(); }
    VBase::TotalTimer& GetIOTimer() override { return timer_; }
    VBase::TotalTimer& GetLockTimer() override { return timer_; }
    bool Lock(bool) override { return true; }
    void Unlock() override {}

protected:
    Failure NoPosition() const { return Failure(Exit::Failed, "'" + Narrow(name_) + "' has no position", E_FAIL); }

private:
    std::wstring name_;
    VBase::TotalTimer timer_;
};

class SinkFile : public ForwardOnly<VFileSystem::WriteableFile> {
public:
    using ForwardOnly::ForwardOnly;

    void Write(const void* data, std::uint64_t size) override;
    void Write(const char* text, std::size_t length) override;
    void Write(const std::uint32_t& value) override;
    void Flush() override {}
    void Truncate() override { throw NoPosition(); }
    // Ends the output: Finish, once.
    void Close() override;

protected:
    virtual void Put(const unsigned char* data, std::size_t size) = 0;
    virtual void Finish() {}

private:
    bool closed_ = false;
};

class SourceFile : public ForwardOnly<VFileSystem::ReadableFile> {
public:
    using ForwardOnly::ForwardOnly;

    std::size_t Read(VDataType::Binary* buffer, std::size_t maxBytes) override;
    void Read(void* data, std::uint64_t size) override;
    void Read(std::uint32_t& value) override;
    std::size_t ReadLine(VDataType::Binary*) override { throw NoPosition(); }

protected:
    // Fills `size` bytes at `data`; fewer only at the end.
    virtual std::size_t Take(unsigned char* data, std::size_t size) = 0;
};

// Checks a layout written to it (either) and passes the file's bytes to
// `out`. Close fails when the layout was cut short; a write fails as soon as
// the layout is wrong or runs on after its end. `in` names the encrypted
// input in messages.
class LayoutUnpacker : public SinkFile {
public:
    using Out = std::function<void(const unsigned char*, std::size_t)>;
    // `begin`, when given, learns the file's size before its first byte
    // (kUnknownSize for the second layout).
    using Begin = std::function<void(std::uint64_t)>;
    LayoutUnpacker(Out out, std::string in, Begin begin = {});

protected:
    void Put(const unsigned char* data, std::size_t size) override;
    void Finish() override;

private:
    // What the framing bytes now expected are.
    enum class Stage { kMarker, kSize, kPiece, kEnd, kDone };

    // Takes the framing bytes that `data` starts with into head_; the count
    // taken.
    std::size_t TakeHead(const unsigned char* data, std::size_t size);
    void HeadDone();
    void PieceHeadDone();
    // Expects what follows a piece (or the size of the first layout).
    void AfterPiece();
    [[noreturn]] void NotALayout() const;
    [[noreturn]] void Damaged(const std::string& what) const;

    Out out_;
    std::string in_;
    Begin begin_;
    Stage stage_ = Stage::kMarker;
    bool open_ = false;  // the second layout
    unsigned char head_[kLayoutMarkerSize] = {};
    std::size_t headSize_ = 0;     // bytes of the framing now expected
    std::size_t headFilled_ = 0;   // of them already here
    std::uint64_t size_ = 0;       // the first layout's file size
    std::uint64_t passed_ = 0;     // file bytes passed on
    std::uint64_t inPiece_ = 0;    // of the current piece still to come
    bool shortPiece_ = false;      // the second layout's last piece came
};

// A layout of the file whose bytes `take` yields (it fills what it is asked
// for; fewer bytes only at the file's end): the first for a file of `size`
// bytes, the second for kUnknownSize, read up to its end a piece at a time.
// The source ends after the layout's last byte; with a known size, a file
// that yields fewer or more bytes than `size` fails with Busy ("changed size
// while it was read").
class LayoutSource : public SourceFile {
public:
    using Bytes = std::function<std::size_t(unsigned char*, std::size_t)>;
    LayoutSource(Bytes take, std::uint64_t size, const std::string& name);
    ~LayoutSource() override;
    // The file bytes yielded so far.
    std::uint64_t FileBytes() const { return yielded_; }

protected:
    std::size_t Take(unsigned char* data, std::size_t size) override;

private:
    // Puts the framing that comes next into head_; false at the layout's end.
    bool NextHead();
    std::size_t TakeFileBytes(unsigned char* data, std::size_t size);
    void EndIfComplete();
    void CheckEnd();
    [[noreturn]] void Changed() const;

    Bytes take_;
    std::string name_;
    bool open_;
    std::uint64_t size_;
    unsigned char head_[kLayoutMarkerSize + 16] = {};
    std::size_t headSize_ = 0;
    std::size_t headDone_ = 0;
    bool ended_ = false;
    std::uint64_t yielded_ = 0;  // file bytes
    std::uint64_t inPiece_ = 0;  // of the current piece still to yield
    std::vector<unsigned char> piece_;  // the second layout's current piece
    std::size_t pieceAt_ = 0;
};

// Writes to `output` on a second thread. Every write is copied into one of
// two buffers, so the caller encrypts the next unit while the previous one
// is written. A failure of the writer is thrown by the next Write or by
// Close (which waits for every byte to be written). Destroying an unclosed
// object stops the writer and drops what was not written. Over a replaced
// OUT, which must be empty when the object is made, it has a position
// (the bytes before it) that may be set and cut at, after everything queued
// was written; over a stream it has none.
class QueuedOutput : public SinkFile {
public:
    explicit QueuedOutput(os::Output& output);
    ~QueuedOutput() override;

    std::int64_t GetPosition() override;
    void SetPosition(std::int64_t position) override;
    void Truncate() override;

protected:
    void Put(const unsigned char* data, std::size_t size) override;
    void Finish() override;

private:
    void Run();
    // Waits until the writer is idle; rethrows its failure.
    void Drain(std::unique_lock<std::mutex>& lock);
    // Waits until everything queued is written.
    void WriteOut(std::unique_lock<std::mutex>& lock);
    void RequirePosition() const;

    static constexpr std::size_t kBufferSize = 1 << 20;

    os::Output& output_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<unsigned char> filling_;  // the caller's
    std::vector<unsigned char> writing_;  // the writer's while busy_
    bool busy_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::int64_t position_ = 0;
    std::thread writer_;
};

}  // namespace keymgmt
