#pragma once

// File objects of keymgmt's own making, handed to the library's operations
// on open files (EncryptOpenFile, DecryptOpenFile, EncryptOpenStream) where
// the bytes should not pass through an operating-system file of their own:
//
//  - SinkFile / SourceFile: a writeable or readable file that only moves
//    bytes forward, like a pipe (no position, no size, no lock). The library
//    cuts no such output back after a failure; the command's os::Output
//    throws the temporary away instead.
//  - LayoutUnpacker: takes the layout of encrypt-stream (a block stream that
//    holds a file's size and its bytes in raw-bytes values) as it is
//    written, checks it, and passes the file's bytes on.
//  - LayoutSource: yields the layout of a file of known size, reading the
//    file's bytes from a source as they are needed.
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
#include "tools/keymgmt/Failure.h"
#include "tools/keymgmt/Text.h"

namespace keymgmt {

namespace os {
class Output;
}

// The layout of encrypt-stream, in the notation of docs/formats.md:
//
//   string  "KEYMGMT_FILE_V1"
//   u64     the file's size n
//   bytes   ceil(n / kLayoutPiece) raw-bytes values: kLayoutPiece bytes each,
//           the last one holding the rest (none for an empty file)
inline constexpr char kLayoutMarker[] = "KEYMGMT_FILE_V1";
inline constexpr std::uint32_t kLayoutPiece = 1048576;
// Stream header, marker string and size value: what comes before the pieces.
inline constexpr std::size_t kLayoutPrefixSize = 16 + 8 + sizeof kLayoutMarker - 1 + 8 + 8;
// The layout's size for a file of `size` bytes.
std::uint64_t LayoutSize(std::uint64_t size);
// Writes the layout's prefix for a file of `size` bytes.
void WriteLayoutPrefix(std::uint64_t size, unsigned char out[kLayoutPrefixSize]);
// The file size that a layout prefix announces; false when the bytes are no
// layout prefix.
bool ReadLayoutPrefix(const unsigned char in[kLayoutPrefixSize], std::uint64_t* size);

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

// Checks the layout written to it and passes the file's bytes to `out`.
// Close fails when the layout was cut short; a write fails as soon as the
// layout is wrong or runs on after its last piece. `in` names the encrypted
// input in messages.
class LayoutUnpacker : public SinkFile {
public:
    using Out = std::function<void(const unsigned char*, std::size_t)>;
    // `begin`, when given, learns the file's size before its first byte.
    using Begin = std::function<void(std::uint64_t)>;
    LayoutUnpacker(Out out, std::string in, Begin begin = {});

protected:
    void Put(const unsigned char* data, std::size_t size) override;
    void Finish() override;

private:
    // Takes the framing bytes (prefix or a value header) that `data` starts
    // with into head_; the count taken.
    std::size_t TakeHead(const unsigned char* data, std::size_t size);
    void HeadDone();
    [[noreturn]] void Damaged(const std::string& what) const;

    Out out_;
    std::string in_;
    Begin begin_;
    unsigned char head_[kLayoutPrefixSize] = {};
    std::size_t headSize_ = 0;    // bytes of the framing now expected
    std::size_t headFilled_ = 0;  // of them already here
    std::uint64_t remaining_ = 0;  // file bytes still to come
    std::uint64_t inPiece_ = 0;    // of the current piece
};

// The layout of a file of `size` bytes whose bytes `take` yields (it fills
// what it is asked for; fewer bytes only at the file's end). The source ends
// after exactly LayoutSize(size) bytes; a file that yields fewer or more
// bytes than `size` fails with Busy ("changed size while it was read").
class LayoutSource : public SourceFile {
public:
    using Bytes = std::function<std::size_t(unsigned char*, std::size_t)>;
    LayoutSource(Bytes take, std::uint64_t size, const std::string& name);

protected:
    std::size_t Take(unsigned char* data, std::size_t size) override;

private:
    void CheckEnd();
    [[noreturn]] void Changed() const;

    Bytes take_;
    std::string name_;
    std::uint64_t size_;
    unsigned char head_[kLayoutPrefixSize] = {};
    std::size_t headSize_ = 0;
    std::size_t headDone_ = 0;
    std::uint64_t remaining_ = 0;  // file bytes not yet yielded
    std::uint64_t inPiece_ = 0;    // of the current piece
};

// Writes to `output` on a second thread. Every write is copied into one of
// two buffers, so the caller encrypts the next unit while the previous one
// is written. A failure of the writer is thrown by the next Write or by
// Close (which waits for every byte to be written). Destroying an unclosed
// object stops the writer and drops what was not written.
class QueuedOutput : public SinkFile {
public:
    explicit QueuedOutput(os::Output& output);
    ~QueuedOutput() override;

protected:
    void Put(const unsigned char* data, std::size_t size) override;
    void Finish() override;

private:
    void Run();
    // Waits until the writer is idle; rethrows its failure.
    void Drain(std::unique_lock<std::mutex>& lock);

    static constexpr std::size_t kBufferSize = 1 << 20;

    os::Output& output_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<unsigned char> filling_;  // the caller's
    std::vector<unsigned char> writing_;  // the writer's while busy_
    bool busy_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread writer_;
};

}  // namespace keymgmt
