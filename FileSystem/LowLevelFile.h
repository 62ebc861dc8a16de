#pragma once

// Low-level file operations on descriptors (int) and standard I/O streams
// (FILE*): opening a path as either, copying, reading, writing, flushing,
// cutting, positioning, whole-file locks and moving a block inside a stream.
//
// Failures. Every operation reports a failure by throwing
// VBase::ExceptionImpl<VBase::Message> with domain MESSAGE_DOMAIN_UNKNOWN,
// id = the Windows error code of the failure (VBase::GetLastError() right
// after the failed call), and the text
//     <operation name> <failure text> "\n" <system description of the id>
// for example
//     "VFileSystem::File::OpenDescriptor: ::CreateFileW failed for 'a.txt'.\n..."
// The operation names are "VFileSystem::File::" followed by the operation
// (OpenDescriptor, OpenStream, Copy, GetSize, Write, Read, ReadLine, Flush,
// Truncate, GetPosition, MovePosition, SetPosition, MoveBlock, WriteLock,
// ReadLock, Unlock). Paths appear as given; descriptors as decimal numbers.
// Operations that call others report those operations' failures under their
// names. When the text cannot be composed the message is thrown without text.
//
// A null stream, a descriptor that is not open, a null buffer or a null data
// pointer is refused, before anything is read or written, with the failure
// text of the operation that meets it (id 6, invalid handle, for a stream or
// descriptor; id 87, invalid parameter, for the others).
//
// Positions and offsets are 32-bit: a position beyond 2147483647 can be
// neither reached nor reported. A move whose target lies beyond it fails with
// id 534 (arithmetic overflow) and a negative target with id 87, in both
// cases without moving; reading the position of a descriptor or stream that
// stands beyond it fails with id 534. Transfers (Read, Write, Copy) are not
// bounded by this.
//
// Threading: a descriptor or stream is used by one thread at a time. Locks
// (WriteLock, ReadLock) are advisory whole-file locks of the open file: see
// there.
//
// On this platform these operations work on POSIX descriptors and streams.
// Where the Windows calls named in the failure texts behave otherwise, the
// operation says so.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VExport.h"

namespace VFileSystem {
namespace File {

// Open modes: what the descriptor may do, what opening does with the file,
// and the mode of the stream that OpenStream makes over the descriptor.
//
//   mode  access       at the path                      stream
//   0     read         existing file only               "rb"
//   1     write        created, or cut to length 0      "wb"
//   2     write        created, or opened as it is      "ab"  (appends)
//   3     read, write  existing file only               "rb+"
//   4     read, write  created, or cut to length 0      "wb+"
//   5     read, write  created, or opened as it is      "ab+" (appends)
//   6     write        created, or cut to length 0      "wb"
//
// Any other mode opens nothing and fails like a refused open with id 87.
// A descriptor always starts at position 0 and writes where it is
// positioned, in every mode; a stream of mode 2 or 5 puts its descriptor in
// append mode, so that each of its writes goes to the end of the file (and
// MoveBlock refuses it). Mode 6 asks for a read-update stream over a
// write-only descriptor; a POSIX stream cannot be made so, and a Windows one
// can only write: mode 6 is mode 1 here. Files are created with permissions
// 0666 less the umask. Descriptors are opened close-on-exec. A directory is
// refused with id 5 (access denied), before anything is cut.
enum OpenMode : std::uint32_t {
    OpenRead = 0,
    OpenWrite = 1,
    OpenAppend = 2,
    OpenReadUpdate = 3,
    OpenWriteUpdate = 4,
    OpenAppendUpdate = 5,
    OpenWriteReadStream = 6,
};

// Share modes: 0 (the default), 1 (exclusive), 2 (others may read), 3 (others
// may read and write); any other value is taken as 1. POSIX has no share
// modes: a file opened here never refuses or is refused another open, in any
// share mode, as if every open shared reading, writing and deleting. The only
// exclusion between users is the whole-file lock (WriteLock, ReadLock).
enum ShareMode : std::uint32_t {
    ShareDefault = 0,
    ShareExclusive = 1,
    ShareRead = 2,
    ShareReadWrite = 3,
};

// ---------------------------------------------------------------------------
// Opening.

// Opens `path` by `openMode` (table above). The caller owns the descriptor.
// Throws ": ::CreateFileW failed for '<path>'." (id 2 for a missing file with
// modes 0 and 3, 87 for a mode above 6, 123 for a path with no bytes for the
// system).
VTKM_EXPORT int OpenDescriptor(const wchar_t* path, std::uint32_t openMode, std::uint32_t shareMode = ShareDefault);

// OpenDescriptor, then a stream over the descriptor with the mode's stream
// mode. The caller owns the stream and closes it with fclose (which closes the
// descriptor). Throws what OpenDescriptor throws, or ": ::_fdopen failed for
// '<path>'." when no stream can be made; the descriptor is then closed again
// (a file that mode 1, 4 or 6 cut stays cut).
VTKM_EXPORT std::FILE* OpenStream(const wchar_t* path, std::uint32_t openMode, std::uint32_t shareMode = ShareDefault);

// ---------------------------------------------------------------------------
// Copying. Each copy runs from the source's position to its end and writes at
// the destination's position. A copy to a path opens the path in mode 1
// (created, or cut to length 0) and a copy from a path opens it in mode 0.
//
// Every copy refuses, before anything is read, written or cut:
//  - a null or empty buffer: "VFileSystem::File::Copy: Invalid buffer." (87);
//  - a source and destination that are the same regular file (which would
//    cut the source, or copy it into itself without end):
//    "VFileSystem::File::Copy: Source and destination are the same file."
//    (87); the file is left as it was.
// A copy closes what it opened on every way out. When a copy to a path fails
// after the destination was opened, the destination is cut back to length 0,
// so that no partial copy passes for a whole one.

// Path to path through `buffer` (its full size is the chunk size).
VTKM_EXPORT void Copy(const wchar_t* sourcePath, const wchar_t* destinationPath, VDataType::Binary* buffer);
// Path to path through a 16384-byte buffer.
VTKM_EXPORT void Copy(const wchar_t* sourcePath, const wchar_t* destinationPath);
// Descriptor to descriptor through `buffer`, then Flush(destination). Throws
// "VFileSystem::File::Copy: ::read failed for file #<source>." or
// "...: ::write failed for file #<destination>." (also when the system takes
// fewer bytes than given without an error: id 112, disk full).
VTKM_EXPORT void Copy(int source, int destination, VDataType::Binary* buffer);
// Descriptor to a path opened as above, through a 16384-byte buffer.
VTKM_EXPORT void Copy(int source, const wchar_t* destinationPath);
// Stream to stream through `buffer` with Read and Write, then
// Flush(destination).
VTKM_EXPORT void Copy(std::FILE* source, std::FILE* destination, VDataType::Binary* buffer);
// Stream to a path opened as a stream as above, through a 16384-byte buffer.
VTKM_EXPORT void Copy(std::FILE* source, const wchar_t* destinationPath);

// ---------------------------------------------------------------------------
// Size.

// The file's size modulo 2^32 (the low 32 bits). A size whose low 32 bits are
// 0xFFFFFFFF cannot be told apart from the failure value of the Windows call
// and is reported as a failure with id 534. The stream overload counts what
// the stream has buffered for writing (it hands it to the system first).
// Throws ": Invalid file handle #<descriptor>." (id 6) for a descriptor that
// is not open (a null stream counts as descriptor -1), and
// ": ::GetFileSize failed for #<descriptor>." for any other failure.
VTKM_EXPORT std::uint32_t GetSize(int descriptor);
VTKM_EXPORT std::uint32_t GetSize(std::FILE* stream);

// ---------------------------------------------------------------------------
// Transfers on streams.

// Writes `length` bytes of `text`; a `length` of 0 takes the length of the
// NUL-terminated `text`, and an empty text writes nothing. Throws ": Failed."
// when the stream does not take the bytes (they may sit in the stream's
// buffer until Flush, which reports a later failure).
VTKM_EXPORT void Write(std::FILE* stream, const char* text, std::size_t length = 0);
// Writes `size` bytes of `data`; a `size` of 0 writes nothing. Throws as above.
VTKM_EXPORT void Write(std::FILE* stream, const void* data, std::size_t size);

// Restores `buffer` to its full size, shortens it to `maxBytes` when that is
// not 0 and smaller, and reads into it. Returns the count read, which is also
// the buffer's new size; fewer than asked means the end of the file (0 at the
// end). Throws ": ::fread failed." when the stream reports an error; the
// buffer's size is then unspecified.
VTKM_EXPORT std::size_t Read(std::FILE* stream, VDataType::Binary* buffer, std::size_t maxBytes = 0);

// Reads one line as fgets does: at most the buffer's full size minus one
// bytes, up to and including a line feed, and a NUL after them in the
// buffer. Returns the count of bytes read, which is also the buffer's new
// size: 0 at the end of the file, and the last bytes of a file without a
// final line feed form a line of their own. NUL bytes read from the stream
// count as bytes of the line (nothing read is dropped from the count). A
// buffer of full size 0 or 1 reads nothing and returns 0. Throws
// ": ::fgets failed." when the stream reports an error.
VTKM_EXPORT std::size_t ReadLine(std::FILE* stream, VDataType::Binary* buffer);

// ---------------------------------------------------------------------------
// Flushing and cutting.

// Forces the file's data to disk (fsync). A descriptor of something that
// cannot be synchronised (a pipe, socket or terminal) has nothing to force.
// Throws ": ::_commit failed.".
VTKM_EXPORT void Flush(int descriptor);
// Hands the stream's buffered output to the system (fflush), then forces it
// to disk as above. Throws ": ::fflush failed." when either step fails.
VTKM_EXPORT void Flush(std::FILE* stream);

// Makes `size` the file's size, cutting or extending it (with zero bytes).
// The position does not move. The stream overload first hands the stream's
// buffered output to the system and drops its read-ahead, so that neither
// lands beyond the new end nor is read from before it. Throws
// ": ::_chsize failed." (id 87 for a negative size; a descriptor open only
// for reading cannot be cut).
VTKM_EXPORT void Truncate(int descriptor, std::int32_t size);
VTKM_EXPORT void Truncate(std::FILE* stream, std::int32_t size);

// ---------------------------------------------------------------------------
// Positions (see the 32-bit limit above).

// Throws ": ::lseek failed." (descriptor) or ": ::ftello failed." (stream).
VTKM_EXPORT std::int32_t GetPosition(int descriptor);
VTKM_EXPORT std::int32_t GetPosition(std::FILE* stream);
// Moves by `offset` from the position; the descriptor overload returns the
// new position. Throws ": ::lseek failed." or ": ::fseeko failed.".
VTKM_EXPORT std::int32_t MovePosition(int descriptor, std::int32_t offset);
VTKM_EXPORT void MovePosition(std::FILE* stream, std::int32_t offset);
// Moves to `position`; the descriptor overload returns it. Throws as above.
VTKM_EXPORT std::int32_t SetPosition(int descriptor, std::int32_t position);
VTKM_EXPORT void SetPosition(std::FILE* stream, std::int32_t position);

// ---------------------------------------------------------------------------
// Moving a block inside a stream.

// Moves the `length` bytes that start at the stream's position so that they
// start at `destination`, through `buffer` (its full size is the chunk size),
// with the result of a memory move: overlapping blocks come out right in both
// directions. A `length` of 0 means up to the end of the file. Bytes between
// the old end of the file and `destination` read as zero when the block is
// moved past the end. Nothing happens when `destination` is the position or
// the block is empty. Afterwards the position is just after the moved block
// (`destination` + `length`), and the moved bytes may still sit in the
// stream's buffer (Flush commits them).
//
// Refused before anything moves:
//  - a null or empty buffer: "VFileSystem::File::MoveBlock: Invalid buffer."
//    (87);
//  - a block that cannot be moved: "VFileSystem::File::MoveBlock: Cannot move
//    <length> bytes from <position> to <destination>." with id 87 for a
//    negative `length` or `destination`, 38 (end of file) for a block that
//    runs past the end of the file, 534 for a target that ends beyond
//    2147483647, and 50 (not supported) for a stream that appends (mode 2 or
//    5), whose writes cannot be placed.
// A read that comes up short while moving (the file was cut meanwhile) throws
// the same text with id 38. The other failures are those of GetPosition,
// SetPosition, Read, Write, and Flush (": ::fflush failed.", when buffered
// output cannot be handed to the system before the file is sized).
VTKM_EXPORT void MoveBlock(std::FILE* stream, VDataType::Binary* buffer, std::int32_t destination,
                           std::int32_t length);

// ---------------------------------------------------------------------------
// Whole-file locks on a descriptor.
//
// The locks are open-file-description locks: they belong to the open file
// behind the descriptor (shared by its duplicates and by a stream made over
// it), cover the whole file however long it grows, conflict with the locks of
// every other open of the file, in this process or another, and end when the
// open file is closed. Unlike Windows locks, a second lock through the same
// open file replaces the first (shared to exclusive and back) instead of
// conflicting with it or stacking, and one Unlock ends it. An exclusive lock
// needs a descriptor open for writing (modes 1 to 6) and a shared lock one
// open for reading (modes 0, 3, 4, 5); otherwise the lock fails with id 6.
//
// With `wait` the call blocks until the lock is held. Without, it makes one
// attempt and throws when another open file holds a conflicting lock (id 33),
// unlike a file object's Lock(true), which returns false. Throws
// ": Invalid file handle #<descriptor>." (id 6) for a descriptor that is not
// open, ": Failed to lock file #<descriptor>." for any other failure.
VTKM_EXPORT void WriteLock(int descriptor, bool wait);
VTKM_EXPORT void ReadLock(int descriptor, bool wait);
// Releases the open file's lock, if any. Returns whether the system released
// it; that result is not checked. Throws ": Invalid file handle
// #<descriptor>." for a descriptor that is not open.
VTKM_EXPORT bool Unlock(int descriptor);

// Scoped locks on a descriptor, or on a stream's descriptor (a null stream
// gives descriptor -1, which cannot be locked). Construction takes the lock,
// waiting for it, and throws what WriteLock / ReadLock throw. The guard does
// not own the descriptor, which must stay open while the guard holds the
// lock.
class VTKM_EXPORT DescriptorWriteLock {
public:
    explicit DescriptorWriteLock(int descriptor);
    explicit DescriptorWriteLock(std::FILE* stream);
    DescriptorWriteLock(const DescriptorWriteLock&) = delete;
    DescriptorWriteLock& operator=(const DescriptorWriteLock&) = delete;
    // Releases the lock when the guard holds it; never throws.
    ~DescriptorWriteLock();

    // Releases the lock when the guard holds it; a second call does nothing.
    // Throws what File::Unlock throws (the guard no longer holds the lock).
    void Unlock();
    // Takes the lock again, waiting, when the guard does not hold it.
    void Relock();
    bool IsLocked() const noexcept { return locked_; }
    int GetDescriptor() const noexcept { return descriptor_; }

private:
    int descriptor_;
    bool locked_;
};

class VTKM_EXPORT DescriptorReadLock {
public:
    explicit DescriptorReadLock(int descriptor);
    explicit DescriptorReadLock(std::FILE* stream);
    DescriptorReadLock(const DescriptorReadLock&) = delete;
    DescriptorReadLock& operator=(const DescriptorReadLock&) = delete;
    ~DescriptorReadLock();

    void Unlock();
    void Relock();
    bool IsLocked() const noexcept { return locked_; }
    int GetDescriptor() const noexcept { return descriptor_; }

private:
    int descriptor_;
    bool locked_;
};

}  // namespace File
}  // namespace VFileSystem
