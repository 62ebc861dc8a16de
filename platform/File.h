#pragma once

// Open files of the operating system: opening, transfers, positions, size,
// flushing, cutting, closing, whole-file locks and identity.
//
// Paths are UTF-8 (the system's path bytes). Every function that fails
// returns false (or kInvalidFile) and sets the thread's last error to the
// Windows error code of the failure (platform/Error.h); nothing throws.
// Descriptors are opened close-on-exec, so they never leak into children.

#include <cstddef>
#include <cstdint>

namespace platform {

using FileHandle = int;
inline constexpr FileHandle kInvalidFile = -1;

// Opens an existing file for reading. A directory is refused (access denied),
// as it cannot be read as a file.
FileHandle OpenForReading(const char* path);
// Opens a file for writing, creating it when missing with permissions 0666
// less the umask; never truncates; the position is 0. A directory is refused.
FileHandle OpenForWriting(const char* path);
// Creates a new file for reading and writing with `permissions` (less the
// umask); fails with kErrorFileExists when anything exists at `path`,
// including a dangling symbolic link.
FileHandle CreateExclusive(const char* path, std::uint32_t permissions);
// Opens an existing file for reading and writing (so that it can take an
// exclusive lock and be read); never creates or truncates. A missing file
// fails with kErrorFileNotFound, a directory with kErrorAccessDenied.
FileHandle OpenExistingForUpdate(const char* path);
// Open an existing regular file, for reading or for reading and writing,
// without ever waiting: a FIFO, a device or a socket is refused at once with
// kErrorNotSupported (never waited on for a writer or a device), a directory
// with kErrorAccessDenied, a missing file with kErrorFileNotFound. Reading
// through OpenRegularForUpdate's handle leaves the file's access time as it
// was where the system allows it (POSIX: for the file's owner or a
// privileged process): it is how the library reads files of its own.
FileHandle OpenRegularForReading(const char* path);
FileHandle OpenRegularForUpdate(const char* path);

// Opens `path` as the output of an operation, for writing: creates it when
// missing with `permissions` (less the umask), else opens the existing file
// without truncating it; the position is 0. Never follows a symbolic link in
// the last component and never blocks on a FIFO. Returns kInvalidFile with
// `*refused` true, and nothing opened or created, when the last component is
// a symbolic link or names an existing file that is not a regular file (a
// FIFO, a device, a socket, a directory); with `*refused` false for any other
// failure.
FileHandle OpenForOutput(const char* path, std::uint32_t permissions, bool* refused);

// Reads until `size` bytes are in, the end of the file is reached or an error
// occurs, continuing over short transfers and interrupted calls. `*done` is
// the count read in every case. False only for an error.
bool ReadFully(FileHandle file, void* data, std::size_t size, std::size_t* done);
// Writes until `size` bytes are out or an error occurs, continuing over short
// transfers and interrupted calls. `*done` is the count written in every case.
// True with `*done` < `size` when the system accepted no more bytes without
// reporting an error.
bool WriteFully(FileHandle file, const void* data, std::size_t size, std::size_t* done);

enum class SeekFrom { Begin, Current, End };
// Moves the position; `*result` (when not null) receives the new position. A
// resulting negative position is refused (invalid parameter).
bool Seek(FileHandle file, std::int64_t offset, SeekFrom from, std::int64_t* result);
bool GetFileSize(FileHandle file, std::int64_t* size);
// Forces the file's data and metadata to disk. A failed sync is reported and
// must not be retried: the system may have dropped the dirty pages.
bool SyncFile(FileHandle file);
// Makes `length` the file's size (cutting or extending it). A regular file
// that already has that size is not touched.
bool TruncateFile(FileHandle file, std::int64_t length);
// Closes the descriptor exactly once: it is released even when this reports a
// failure, and must not be closed again.
bool CloseFile(FileHandle file);

// Whole-file locks of the open file (open-file-description locks): they belong
// to this descriptor's open file, so two opens of one file conflict even in
// one process, closing another descriptor never drops them, and they cover
// the file however long it grows.
enum class LockType { Shared, Exclusive };
// With `wait`, blocks until the lock is held. Without, one attempt: false with
// the last error kErrorLockViolation when another open file holds a
// conflicting lock. A shared lock needs a descriptor open for reading, an
// exclusive one a descriptor open for writing.
bool LockFile(FileHandle file, LockType type, bool wait);
bool UnlockFile(FileHandle file);

// Identity of a file: two opens name the same file exactly when device and
// inode agree. `linkCount` is 0 once every name of the file was removed.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t linkCount = 0;

    bool SameFileAs(const FileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
};
bool GetFileIdentity(FileHandle file, FileIdentity* identity);
// The identity of the file that `path` names (following symbolic links).
bool GetPathIdentity(const char* path, FileIdentity* identity);

// Owner, group and permission bits (mode & 07777) of an open file.
struct FileAccess {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t permissions = 0;
};
bool GetFileAccess(FileHandle file, FileAccess* access);
// Gives the open file `access`'s owner and group where the process may (a
// refusal for lack of privilege is not a failure: the owner, then the group
// alone, is tried), then its permission bits without set-user-id, set-group-id
// and sticky (those are never handed on to a replacement file).
bool SetFileAccess(FileHandle file, const FileAccess& access);

// A descriptor owned by one object and closed once, when the object goes or is
// reset. Move-only.
class UniqueFile {
public:
    UniqueFile() noexcept = default;
    explicit UniqueFile(FileHandle file) noexcept : file_(file) {}
    UniqueFile(UniqueFile&& other) noexcept : file_(other.Release()) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    ~UniqueFile() { Reset(); }

    FileHandle Get() const noexcept { return file_; }
    bool Valid() const noexcept { return file_ != kInvalidFile; }
    // Hands the descriptor over without closing it.
    FileHandle Release() noexcept {
        const FileHandle file = file_;
        file_ = kInvalidFile;
        return file;
    }
    // Closes the descriptor held (keeping the thread's last error) and takes `file`.
    void Reset(FileHandle file = kInvalidFile) noexcept;

private:
    FileHandle file_ = kInvalidFile;
};

}  // namespace platform
