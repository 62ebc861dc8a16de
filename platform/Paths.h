#pragma once

// Operations of the operating system on paths: attributes, times, renaming,
// deleting, directories, temporary files, the working directory, volume
// space and directory listings.
//
// Paths are UTF-8 (the system's path bytes). Every function that fails
// returns false and sets the thread's last error to the Windows error code of
// the failure (platform/Error.h); nothing throws except std::bad_alloc.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Separators of the operating system's paths; the first one is written.
#if defined(_WIN32)
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The directory part of a path ("." for a bare name) and the name itself. A
// root directory keeps its separator ("/", and "C:\" on Windows).
inline void SplitPath(const std::string& path, std::string& directory, std::string& name) {
    // Built in locals first: `path` may be one of the outputs.
    const std::size_t slash = path.find_last_of(kPathSeparators);
    std::string dir(1, '.');
    std::string base = path;
    if (slash != std::string::npos) {
        const bool driveRoot = kPathSeparators.size() > 1 && slash == 2 && path[1] == ':';
        dir = path.substr(0, slash == 0 || driveRoot ? slash + 1 : slash);
        base = path.substr(slash + 1);
    }
    directory = std::move(dir);
    name = std::move(base);
}

// `name` inside `directory`, with one separator between them.
inline std::string JoinPath(const std::string& directory, const std::string& name) {
    const bool endsWithSeparator =
        !directory.empty() && kPathSeparators.find(directory.back()) != std::string_view::npos;
    return endsWithSeparator ? directory + name : directory + kPathSeparators[0] + name;
}

// What stat tells of a path (following symbolic links).
struct PathAttributes {
    bool directory = false;
    // A regular file (not a directory, FIFO, socket or device).
    bool regular = false;
    // The owner has no write permission.
    bool readOnly = false;
    // Size in bytes; 0 for a directory.
    std::uint64_t size = 0;
    // Last write (modification) time since the Unix epoch, UTC.
    std::int64_t lastWriteSeconds = 0;
    std::uint32_t lastWriteNanoseconds = 0;
    // The permission bits (mode & 07777).
    std::uint32_t permissions = 0;
};
bool GetPathAttributes(const char* path, PathAttributes* attributes);
// Sets the permission bits of `path` (mode & 07777).
bool SetPermissions(const char* path, std::uint32_t permissions);

// A calendar time in UTC to the millisecond.
struct UtcTime {
    int year = 0;
    int month = 0;  // 1-12
    int day = 0;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};
// Splits a time since the Unix epoch into its UTC calendar fields, whatever
// the local time zone. Fails (arithmetic overflow) when the year does not fit.
bool ToUtcTime(std::int64_t seconds, std::uint32_t nanoseconds, UtcTime* time);

// Moves `from` to `to`, replacing an existing `to` (but never replacing a
// directory with a file), and returns only once the result is on disk: the
// moved file is synced before the rename (through a descriptor opened without
// waiting, so a FIFO or a device is never waited on; a file the process may
// neither read nor write by syncing its file system), and the directories
// involved after it. A failure before the rename leaves both paths as they
// were; a failure after it (a directory sync) is reported with the move done
// but not known to be durable. Across file systems
// the file is copied into a new file beside `to`, synced, renamed over `to`,
// and only then is `from` deleted; a failure before that rename leaves `to`
// and `from` as they were. Directories are not moved across file systems.
bool RenameReplace(const char* from, const char* to);
// Moves `from` to `to` only when nothing exists at `to` (kErrorFileExists
// otherwise), atomically: two callers racing for one free path cannot both
// succeed. Does not sync; callers sync the directory.
bool RenameNoReplace(const char* from, const char* to);
// Syncs a directory, so that entries created, renamed or removed in it are on
// disk. Never retried after a failure.
bool SyncDirectory(const char* path);
// Syncs the directory that holds `path` ("." for a name without a slash).
bool SyncParentDirectory(const char* path);
// Removes the name `path` (not a directory). The file itself lives on while
// open descriptors refer to it; the name is free at once.
bool RemovePath(const char* path);

// The directory for temporary files: $TMPDIR when it is set and not empty,
// else "/tmp"; always ends with '/'.
std::string TemporaryDirectory();
// Creates a new empty file in `directory` (which must end with '/') named
// `prefix` followed by unique characters and ".tmp"; `*name` gets its full
// path. Permissions 0600.
bool CreateUniqueFile(const std::string& directory, const std::string& prefix, std::string* name);

bool GetWorkingDirectory(std::string* path);
bool SetWorkingDirectory(const char* path);

// Space of the volume holding `path`: bytes available to the caller and the
// total size.
bool GetVolumeSpace(const char* path, std::uint64_t* freeToCaller, std::uint64_t* total);

// Names of the entries of `directory` that match the fnmatch pattern
// `pattern` (a leading '.' matched by wildcards too), without "." and "..",
// sorted by their bytes. A missing directory fails with
// kErrorPathNotFound; a `directory` that names a file fails with the
// system's code for that (ENOTDIR's kErrorPathNotFound on POSIX,
// ERROR_DIRECTORY on Windows). The directory's access time stays as it was
// where the system allows it (POSIX: for its owner or a privileged process).
bool ListDirectory(const char* directory, const char* pattern, std::vector<std::string>* names);

}  // namespace platform
