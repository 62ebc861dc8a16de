#pragma once

// Open-file objects of the file-system layer: readable and writeable files
// with whole-file locks, their factories, and scoped lock guards.
//
// Every object wraps one open operating-system file. Failures are thrown as
// VBase::Message (never returned), in one of two forms:
//
//  - opening (the factories): VBase::ExceptionImpl<VBase::Message> with
//    domain MESSAGE_DOMAIN_UNKNOWN, id = the Windows error code, and the text
//      "VFileSystem::ReadableFileImpl::ReadableFileImpl: ::CreateFileW failed for '<path>'."
//    (WriteableFileImpl for writeable files), a line feed and the system's
//    description of the code; the path is shown as given.
//  - operations on an open file: a VBase::Message of domain
//    MESSAGE_DOMAIN_SERVER, id 305419896, whose text names the operation and
//    the file (its path made absolute), wrapping an inner message of domain
//    MESSAGE_DOMAIN_WIN32_API whose id is the Windows error code. Short reads
//    and writes carry no inner message.
//
// After a failed operation the object stays usable: the file stays open and
// the position is wherever the system left it.
//
// Threading: an object holds no mutex and has one position shared by reads
// and writes; use one object from one thread at a time. Exclusion between
// objects, threads and processes comes only from Lock(): any number of shared
// locks or one exclusive lock on the whole file. Locks belong to the object
// (its open file), not to the process: two objects of one process exclude one
// another, and closing one object never drops another's lock. Locks are
// advisory; every user of these files in this system takes them.
//
// The virtual operations below are in their fixed slot order; the encryption
// and serialization services call them through these tables.

#include <cstddef>
#include <cstdint>

#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VExport.h"

namespace VFileSystem {

// What destroying a WriteableFile that was not Close()d does to the file.
enum CloseMode : std::uint32_t {
    // The file is cut to length 0, then closed.
    TruncateOnDestroy = 0,
    // The file is cut to length 0, closed, then deleted (silently, by path).
    DeleteOnDestroy = 1,
    // The file is closed; what was written stays.
    KeepOnDestroy = 2,
};

// Common base of every open file. Positions and sizes are signed 64-bit byte
// counts from the start of the file.
class VTKM_EXPORT GenericFile {
public:
    virtual ~GenericFile();

    // The path exactly as given at creation; owned by the object.
    virtual const wchar_t* GetName() const = 0;
    // True when the path still names the file that this object holds open
    // (same device and inode). False when the path no longer exists or names
    // another file; when the identity of either cannot be read, false with
    // "Failed to get attributes of file '%1'." put in front of *error (when
    // `error` is not null). Never throws for these failures.
    virtual bool IsSameFile(VBase::Message* error) = 0;
    // The file's current size. Throws "Failed to get size of file '%1'.".
    virtual std::int64_t GetSize() = 0;
    // Throws "Failed to get current position of file '%1'.".
    virtual std::int64_t GetPosition() = 0;
    // Moves the position by `delta` from where it is; returns the new
    // position. Throws "Failed to set current position of file '%1'." (for
    // example when the result would be negative).
    virtual std::int64_t MovePosition(std::int64_t delta) = 0;
    // Moves the position to `position`. Throws as MovePosition.
    virtual void SetPosition(std::int64_t position) = 0;
    // Moves the position to the end; returns it (the size). Throws as
    // MovePosition.
    virtual std::int64_t MoveToEnd() = 0;

protected:
    GenericFile() = default;

public:
    GenericFile(const GenericFile&) = delete;
    GenericFile& operator=(const GenericFile&) = delete;
};

// A file opened for reading. Made by CreateReadableFile.
class VTKM_EXPORT ReadableFile : public virtual GenericFile {
public:
    ~ReadableFile() override;

    // Restores `buffer` to its full size, shortens it to `maxBytes` when that
    // is not 0 and smaller, and reads once into it (a single transfer, not cut
    // into chunks). Returns the count read, which is also the buffer's new
    // size; fewer bytes than asked means the end of the file was reached (0
    // and an empty buffer at the end). Throws "Failed to read %1 bytes from
    // file '%2'." with %1 = the count asked for when the read fails.
    virtual std::size_t Read(VDataType::Binary* buffer, std::size_t maxBytes) = 0;
    // Reads exactly `size` bytes into `data`, in chunks of at most 1 MiB. The
    // end of the file before `size` bytes is an error: "Failed to read %1
    // bytes from file '%2'." with %1 = the bytes missing from the last chunk
    // (no inner message); the position is then at the end. A failed transfer
    // throws the same text with %1 = the chunk's size and the system's error.
    virtual void Read(void* data, std::uint64_t size) = 0;
    // Reads exactly 4 bytes, least significant first. Throws as above.
    virtual void Read(std::uint32_t& value) = 0;
    // Reads one line into `buffer`: fills the buffer as Read(buffer, 0), then
    // looks for a line feed (the line ends after it) or, when there is none,
    // a NUL byte (the line ends before it). Returns the line's length (with
    // its line feed), leaving the buffer that size and the position right
    // after the line. Returns 0 when nothing was read, or when the bytes read
    // hold neither a line feed nor a NUL: then the buffer keeps all of them
    // and the position stays after them. Throws as Read(buffer, maxBytes).
    virtual std::size_t ReadLine(VDataType::Binary* buffer) = 0;
    // This object's timers. A readable file times none of its operations.
    virtual VBase::TotalTimer& GetIOTimer() = 0;
    virtual VBase::TotalTimer& GetLockTimer() = 0;
    // Takes a shared lock on the whole file, however long it grows. With
    // `tryOnly`, one attempt: false when another object holds an exclusive
    // lock. Without, waits until the lock is held and returns true. Any other
    // failure throws "Failed to lock file '%1'.".
    virtual bool Lock(bool tryOnly) = 0;
    // Releases this object's lock; does nothing when the file is closed or
    // holds no lock. Never throws.
    virtual void Unlock() = 0;

protected:
    ReadableFile() = default;
};

// A file opened for writing: created when missing, opened WITHOUT truncation
// when it exists, positioned at 0. Made by CreateWriteableFile. The file is
// committed only by Close(); destroying an unclosed object acts by its
// CloseMode.
class VTKM_EXPORT WriteableFile : public virtual GenericFile {
public:
    ~WriteableFile() override;

    // Writes exactly `size` bytes at the position, in chunks of at most 1 MiB;
    // a `size` of 0 writes nothing. Throws "Failed to write %1 bytes to file
    // '%2'." with %1 = the chunk's size and the system's error when a transfer
    // fails (the chunks before it are in the file), or %1 = the bytes not
    // written and no inner message when the system accepts fewer bytes.
    virtual void Write(const void* data, std::uint64_t size) = 0;
    // Writes `length` bytes of `text`; a `length` of 0 means up to the
    // terminating NUL (so an empty text writes nothing). Beware: a `length`
    // of 0 with bytes that are not a NUL-terminated text reads up to a NUL.
    virtual void Write(const char* text, std::size_t length) = 0;
    // Writes the 4 bytes of `value`, least significant first.
    virtual void Write(const std::uint32_t& value) = 0;
    // Forces the written data to disk. Throws "Failed to flush file '%1'.".
    virtual void Flush() = 0;
    // Makes the position the end of the file. Throws "Failed to truncate file
    // '%1'.".
    virtual void Truncate() = 0;
    // Closes the file; the only way to commit it. The file counts as closed
    // even when this throws "Failed to close handle of file '%1'."; later
    // operations then fail with an invalid-handle error.
    virtual void Close() = 0;
    // Time spent in Write, Flush, Truncate and Close (successful calls only).
    virtual VBase::TotalTimer& GetIOTimer() = 0;
    // Time spent in Lock and Unlock.
    virtual VBase::TotalTimer& GetLockTimer() = 0;
    // Takes an exclusive lock on the whole file, however long it grows. With
    // `tryOnly`, one attempt: false when another object holds any lock on it.
    // Without, waits until the lock is held and returns true. Any other
    // failure throws "Failed to lock file '%1'.".
    virtual bool Lock(bool tryOnly) = 0;
    // Releases this object's lock; does nothing when the file is closed or
    // holds no lock. Never throws.
    virtual void Unlock() = 0;

protected:
    WriteableFile() = default;
};

using ReadableFilePtr = VBase::StrongPtr<ReadableFile, VBase::DeleteC<ReadableFile>>;
using WriteableFilePtr = VBase::StrongPtr<WriteableFile, VBase::DeleteC<WriteableFile>>;

// Opens an existing file for reading, position 0. Any other process may read,
// write, rename or delete it meanwhile. Throws (opening form) when it cannot be
// opened, e.g. id 2 for a missing file; a null path is an invalid parameter
// (87).
VTKM_EXPORT ReadableFilePtr CreateReadableFile(const wchar_t* path);
// Opens `path` for writing, creating it when missing (permissions 0666 less
// the process's umask) and never truncating it; position 0. Throws (opening
// form) when it can be neither opened nor created.
VTKM_EXPORT WriteableFilePtr CreateWriteableFile(const wchar_t* path, CloseMode mode);
// Opens `path` as the output of an operation, as CreateWriteableFile does
// (an existing regular file is opened without truncation, position 0), with
// two differences: a file it creates gets permissions 0600 (less the umask),
// and it returns null, with nothing opened, created or written, when the last
// component of `path` is a symbolic link or names an existing file that is
// not a regular file (a FIFO, a device, a socket, a directory). It never
// waits on a FIFO. Throws (opening form) for any other failure.
VTKM_EXPORT WriteableFilePtr CreateOutputFile(const wchar_t* path, CloseMode mode);

// File objects over a descriptor that the caller already holds (standard
// input or output, a pipe, a file the caller created privately). The object
// takes the descriptor over, in every case (also when this throws
// std::bad_alloc), and closes it on Close() or destruction; a writeable one
// acts as KeepOnDestroy. `name` is what messages show. Reads run to the
// end of the input, writes go in order; on a descriptor that cannot seek,
// GetSize, GetPosition, the position operations and Truncate throw the file
// layer's message, and IsSameFile is false.
VTKM_EXPORT ReadableFilePtr AdoptReadableFile(std::intptr_t descriptor, const wchar_t* name);
VTKM_EXPORT WriteableFilePtr AdoptWriteableFile(std::intptr_t descriptor, const wchar_t* name);

// ---------------------------------------------------------------------------
// Lock guards: take a whole-file lock for a scope and release it on
// destruction. A guard never owns its file; the file must outlive the guard.
// A guard built without a file (default, or a null file) holds nothing.

// How a guard takes its lock.
enum class LockWait : std::uint32_t {
    // Lock(false): returns only once the lock is held.
    Wait = 0,
    // Lock(true) once; IsLocked() tells whether it was obtained.
    OneAttempt = 1,
};

// A time limit for taking a lock: one attempt at once, then after each pause
// of at most 5000 ms another, until the lock is held or the limit is spent;
// 1 + ceil(milliseconds / 5000) attempts in all (a limit of 0: one attempt).
struct LockTimeLimit {
    std::uint32_t milliseconds;
};

// Shared lock on a ReadableFile (its Lock and Unlock).
class VTKM_EXPORT ReadLockGuard {
public:
    ReadLockGuard() noexcept = default;
    // Throws what the file's Lock throws (not contention).
    ReadLockGuard(ReadableFile* file, LockWait wait);
    ReadLockGuard(ReadableFile* file, LockTimeLimit limit);
    ReadLockGuard(ReadLockGuard&& other) noexcept;
    ReadLockGuard& operator=(ReadLockGuard&& other) noexcept;
    ReadLockGuard(const ReadLockGuard&) = delete;
    ReadLockGuard& operator=(const ReadLockGuard&) = delete;
    // Unlocks the file when the guard holds the lock.
    ~ReadLockGuard();

    bool IsLocked() const noexcept { return locked_; }
    // Unlocks the file when the guard holds the lock; a second call does
    // nothing.
    void Unlock() noexcept;

private:
    ReadableFile* file_ = nullptr;
    bool locked_ = false;
};

// Exclusive lock on a WriteableFile (its Lock and Unlock).
class VTKM_EXPORT WriteLockGuard {
public:
    WriteLockGuard() noexcept = default;
    // Throws what the file's Lock throws (not contention).
    WriteLockGuard(WriteableFile* file, LockWait wait);
    WriteLockGuard(WriteableFile* file, LockTimeLimit limit);
    WriteLockGuard(WriteLockGuard&& other) noexcept;
    WriteLockGuard& operator=(WriteLockGuard&& other) noexcept;
    WriteLockGuard(const WriteLockGuard&) = delete;
    WriteLockGuard& operator=(const WriteLockGuard&) = delete;
    // Unlocks the file when the guard holds the lock.
    ~WriteLockGuard();

    bool IsLocked() const noexcept { return locked_; }
    // Unlocks the file when the guard holds the lock; a second call does
    // nothing.
    void Unlock() noexcept;

private:
    WriteableFile* file_ = nullptr;
    bool locked_ = false;
};

}  // namespace VFileSystem
