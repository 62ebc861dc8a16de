#pragma once

// Descriptors opened by access and creation rule, standard I/O streams over
// them, and the descriptor calls the low-level file operations need beyond
// platform/File.h.
//
// Paths are UTF-8 (the system's path bytes). Every function that fails
// returns false (kInvalidFile, or null for a stream) and sets the thread's
// last error to the Windows error code of the failure (platform/Error.h);
// nothing throws. Descriptors are opened close-on-exec.
//
// Fault injection (platform/FaultInjection.h) reaches these calls too: Open
// covers opening a descriptor and making a stream over one, Read and Write the
// stream transfers (Write also the fflush that hands buffered output to the
// system), Sync the synchronisation to disk, Seek the stream positions, Stat
// the identity check.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/File.h"

namespace platform {

// What a descriptor may do. None opens nothing (invalid parameter).
enum class Access : std::uint32_t { None = 0, Read, Write, ReadWrite };

// What opening does with the file at the path. None opens nothing (invalid
// parameter).
enum class Creation : std::uint32_t {
    None = 0,
    // Opens an existing file; a missing one fails with kErrorFileNotFound.
    ExistingOnly,
    // Creates the file, or cuts an existing one to length 0.
    CreateOrTruncate,
    // Opens an existing file as it is, or creates it.
    CreateOrOpen,
};

// Opens `path` with `access` and `creation`; a created file gets permissions
// 0666 less the umask; the position is 0; no append mode; reads are expected
// to run through the file from start to end (a read-ahead hint). A directory is
// refused (access denied) as it cannot be used as a file, and before anything
// is cut.
FileHandle OpenFile(const char* path, Access access, Creation creation);

// Opens `path` for writing like Creation::CreateOrTruncate, except that the
// file is cut only when it is not the regular file open as `keep`. When it is
// that file, nothing is cut, nothing stays open, and the result is
// kInvalidFile with `*sameAsKeep` set (and the last error
// kErrorInvalidParameter). Only a regular file is cut; a device or pipe is
// opened as it is. A directory is refused (access denied).
FileHandle OpenForWritingUnlessSame(const char* path, FileHandle keep, bool* sameAsKeep);

// A stream over `file` with the fdopen `mode` ("rb", "wb+", ...). The stream
// then owns the descriptor and CloseStream closes both. On failure the
// descriptor stays open and stays the caller's. "a" modes put the descriptor
// in append mode: every write of the stream goes to the end.
std::FILE* StreamOverDescriptor(FileHandle file, const char* mode);
// Makes the stream pass every write straight to the system (no buffer), so
// that nothing it was given can reach the file later. Call it before any
// transfer.
bool MakeUnbuffered(std::FILE* stream);
// Closes the stream and its descriptor exactly once, even when it reports a
// failure (buffered data that could not be written).
bool CloseStream(std::FILE* stream);
// The stream's descriptor; kInvalidFile (invalid handle) for a null stream.
FileHandle DescriptorOfStream(std::FILE* stream);

// True when `file` is an open descriptor of this process; else false with
// kErrorInvalidHandle.
bool IsOpenDescriptor(FileHandle file);

// Forces the file's data to disk. A file that cannot be synchronised at all
// (a pipe, socket or terminal) has nothing to force: that is success. Never
// retried after a failure.
bool SyncDescriptor(FileHandle file);

// Identity of the regular files behind two descriptors: `*same` is true when
// both are the same regular file (device and inode). Other kinds of files
// (pipes, terminals, devices) are never "the same" here.
bool SameRegularFile(FileHandle a, FileHandle b, bool* same);

// Whether every write through `file` goes to the end of the file (append
// mode), whatever the position.
bool IsAppending(FileHandle file, bool* appending);

// Stream transfers. Each clears the stream's error and end-of-file indicators
// first, so a failure reported is a failure of this call.
//
// fread of up to `size` bytes; `*done` is the count read in every case. False
// when the stream reports an error (a count short of `size` without an error
// is the end of the file).
bool ReadStream(std::FILE* stream, void* data, std::size_t size, std::size_t* done);
// One line as fgets keeps it: at most `size` - 1 bytes, up to and including a
// line feed, NUL-terminated when `size` > 0. `*length` is the count of bytes
// stored before the terminating NUL, NUL bytes read from the stream included.
// False when the stream reports an error.
bool ReadStreamLine(std::FILE* stream, char* data, std::size_t size, std::size_t* length);
// fwrite of all `size` bytes as one item; false unless the item was written.
bool WriteStream(std::FILE* stream, const void* data, std::size_t size);
// fflush, then SyncDescriptor of the stream's descriptor.
bool FlushStream(std::FILE* stream);
// fflush only: hands buffered output to the system and drops read-ahead, so
// the descriptor's position and the file agree with the stream.
bool DrainStream(std::FILE* stream);
// ftello / fseeko(SEEK_SET) with 64-bit positions.
bool GetStreamPosition(std::FILE* stream, std::int64_t* position);
bool SetStreamPosition(std::FILE* stream, std::int64_t position);

}  // namespace platform
