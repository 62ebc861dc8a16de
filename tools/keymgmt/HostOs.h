#pragma once

// The few operating-system services keymgmt needs that the library does not
// offer through its exported interface: creating a private file exclusively,
// file identity and change stamps, asking whether another process holds a
// lock, terminal detection, and removing temporary files when a signal ends
// the process. This is the tool's only file that includes POSIX headers.
//
// Paths are UTF-8. Failures are thrown as keymgmt::Failure.

#include <cstddef>
#include <cstdint>
#include <string>

namespace keymgmt::os {

// Creates `path` with mode 0600, failing when anything (a symbolic link
// included) already exists there, writes `size` bytes and makes them
// durable (fsync of the file and of its directory). On failure nothing is
// left at `path`. Throws Failure: Failed "... already exists" (HR_FILE_EXISTS)
// or the system's error.
void CreatePrivateFile(const std::string& path, const unsigned char* data, std::size_t size);

// Creates a new empty file with mode 0600 beside `target` (same directory),
// named ".<name of target>.keymgmt-<random>", and returns its path. The file
// is removed again if a terminating signal ends the process before
// ForgetTemporary is called. Throws Failure with the system's error (for
// example NotFound when the directory does not exist).
std::string CreateTemporaryBeside(const std::string& target);
// Stops watching a temporary file for signal clean-up (after it was renamed
// or removed).
void ForgetTemporary(const std::string& path);

// What identifies one version of a file: replacing a file by rename gives a
// new inode, and writing in place changes size or modification time.
struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp Stamp(const std::string& path);

// True when both paths exist and name the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

// Size of the file at `path`, or -1 when it cannot be read.
std::int64_t SizeOf(const std::string& path);

// True when another open file holds a lock on the file at `path` that would
// refuse an exclusive lock (any lock of another process, or of another open
// file of this one). False when there is none or the question cannot be
// asked (a missing file, no permission). Takes no lock itself.
bool IsLockedByAnother(const std::string& path);

// True when standard error is a terminal.
bool StderrIsTerminal();

// Sets up the process: SIGPIPE is ignored (a closed pipe is reported as a
// failed write instead of killing the process mid-way), and SIGINT, SIGTERM
// and SIGHUP remove the watched temporary files before the process ends.
void InstallSignalHandlers();

}  // namespace keymgmt::os
