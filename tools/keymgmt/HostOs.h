#pragma once

// The few operating-system services keymgmt needs that the library does not
// offer through its exported interface: creating a private file exclusively,
// opening the files of a command as descriptors (outputs replaced through a
// private temporary, streams written in place, standard input and output,
// an anonymous spool in the temporary directory),
// file identity, facts and change stamps, asking whether another process
// holds a lock, pipes, terminal detection, random bytes, wiping secrets,
// keeping the process out of core dumps, and removing temporary files when a signal ends the process.
// HostOs.cpp is the tool's only file that includes POSIX headers, and
// HostOsWindows.cpp, its twin, the only one with Windows headers. On
// Windows, descriptors are C runtime descriptors over Win32 handles, modes
// are what the read-only attribute and the access control list stand for,
// and a link at OUT is replaced as itself (never written through).
//
// Paths are UTF-8. Failures are thrown as keymgmt::Failure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace keymgmt::os {

// Creates `path` with mode 0600, failing when anything (a symbolic link
// included) already exists there, writes `size` bytes and makes them
// durable (fsync of the file and of its directory). On failure nothing is
// left at `path`. Throws Failure: Failed "... already exists" (HR_FILE_EXISTS)
// or the system's error.
void CreatePrivateFile(const std::string& path, const unsigned char* data, std::size_t size);

// Where a command writes OUT.
//
// "-" is standard output, and a FIFO or character device is opened and
// written in place: a stream, with no temporary and no rename (a failure
// shows as a non-zero exit after partial output). A symbolic link is
// followed only when the caller or root owns it (otherwise refused: Usage);
// the file it leads to is OUT from then on. Anything else (a regular file,
// or nothing yet) is replaced: the output goes to a new private file
// ".<name>.keymgmt-<random>" beside it, created exclusively with mode 0600
// and held open (never reopened by name), and Publish renames it over OUT.
// A replaced file's owner and group are kept (where the process may set
// them) and its mode without the set-user-id, set-group-id and sticky bits.
class Output {
public:
    // Throws Failure: Usage for a directory, a socket, a block device or a
    // link owned by another user; the system's error otherwise.
    static std::unique_ptr<Output> Open(const std::string& argument);
    // A spool: a private file for bytes that must be complete before they
    // go on to a stream, in `directory` (the temporary directory). It has no
    // name that another process could open, and it is gone once the object
    // is, or once the process ends however it ends: on Linux an O_TMPFILE
    // file, or where the file system has none, a file created exclusively
    // with mode 0600 under a random name that is removed at once; on
    // Windows a new file with a random name, private, shared with no one and
    // deleted on close. It seeks like a replaced output; Name() is the
    // directory, Publish does nothing. Throws Failure "cannot create a
    // temporary file in '<directory>'" with the system's reason.
    static std::unique_ptr<Output> OpenSpool(const std::string& directory);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // Removes the temporary unless it was published.
    ~Output();

    bool IsStream() const { return stream_; }
    // The path written (a link's target), "standard output", or a spool's
    // directory.
    const std::string& Name() const { return name_; }
    // A new descriptor of the output, owned by the caller (who hands it to
    // the library).
    std::intptr_t Duplicate() const;
    // Bytes in the temporary so far (0 for a stream).
    std::int64_t Written() const;
    // Empties the temporary for another attempt (replaced outputs only).
    void Rewind();
    // Replaced outputs: moves where Write writes to `offset` from the
    // start, or cuts the temporary off at that place. Throws Failure naming
    // OUT.
    void Seek(std::int64_t offset);
    void Cut();
    // Writes all bytes at the current position. Throws Failure naming OUT.
    void Write(const unsigned char* data, std::size_t size);
    // Replaced outputs: renames the temporary over OUT, after checking that
    // the temporary's name still leads to the file this process wrote; when
    // `durable`, the temporary is synced first and the directory after. An
    // output is a command's product, not a store: like cp's, it is not synced
    // unless asked (a sync of a large file costs as much as writing it to
    // disk). Streams: nothing. Throws Failure; OUT is then as it was.
    void Publish(bool durable);

    // What messages call the output: "'<name>'", or "a temporary file in
    // '<directory>'" for a spool.
    std::string Described() const;

private:
    Output() = default;

    int fd_ = -1;
    bool stream_ = false;
    bool spool_ = false;
    bool published_ = false;
    std::string name_;
    std::string temp_;
    bool replacing_ = false;  // a regular file was at OUT
    std::uint32_t uid_ = 0, gid_ = 0, mode_ = 0;
};

// An input: "-" is standard input; anything else is opened for reading
// (a FIFO waits for its writer). Regular files are seekable; pipes, FIFOs
// and devices are read as a stream. Throws Failure: Usage for a directory,
// NotFound, or the system's error.
class Input {
public:
    static std::unique_ptr<Input> Open(const std::string& argument);
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input();

    bool IsSeekable() const { return seekable_; }
    const std::string& Name() const { return name_; }
    // Size of a seekable input, -1 for a stream.
    std::int64_t Size() const;
    std::intptr_t Duplicate() const;
    // Reads up to `size` bytes; fewer only at the end. Throws Failure.
    std::size_t Read(unsigned char* data, std::size_t size);

private:
    Input() = default;
    int fd_ = -1;
    bool seekable_ = false;
    std::string name_;
};

// An anonymous pipe; both descriptors are owned by the caller.
struct PipeEnds {
    std::intptr_t read = -1;
    std::intptr_t write = -1;
};
PipeEnds MakePipe();
// Writes all `size` bytes; false with errno kept on failure.
bool WriteAll(std::intptr_t fd, const unsigned char* data, std::size_t size);
// Reads up to `size` bytes; 0 at the end, -1 on failure.
std::int64_t ReadSome(std::intptr_t fd, unsigned char* data, std::size_t size);
void CloseDescriptor(std::intptr_t fd);
// A new descriptor of the same open file, owned by the caller.
std::intptr_t Duplicate(std::intptr_t fd);
// A descriptor of the null device for writing (output that is thrown away).
std::intptr_t OpenNullDevice();
// The system's text for the last error of this thread (errno).
std::string LastErrorText();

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

// What stat tells about a file (links followed).
struct FileFacts {
    bool exists = false;
    bool regular = false;
    std::string kind;  // "regular file", "directory", "FIFO", ...
    std::int64_t size = 0;
    std::uint32_t mode = 0;  // permission bits with set-id and sticky bits
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string owner;  // user name, or the number when it has none
    std::string group;
};
FileFacts Facts(const std::string& path);
// "0600"
std::string ModeText(std::uint32_t mode);
// True when group or others may read or write (mode & 077).
bool ExposedMode(std::uint32_t mode);

// Throws Failure naming `what` and `path` with the system's reason when the
// file cannot be opened for reading (permission, a directory or FIFO where a
// regular file belongs, a missing file: NotFound). Waits on nothing.
void RequireReadableFile(const std::string& path, const std::string& what);

// Gives the file at `path` (not followed when it is a link) the owner and
// group of the file at `like`, as far as the process may; silent otherwise.
void TakeOwnerOf(const std::string& path, const std::string& like);

// Names in `directory` (without "." and ".."); empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& directory);

// True when the effective user is root.
bool IsRoot();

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

// The command-line arguments as UTF-8, the program's name first. On POSIX
// they are argv itself; on Windows they come from the UTF-16 command line,
// since argv there is in the ANSI code page, which cannot hold every
// character. Throws Failure (Exit::Usage) for an argument that is not valid
// UTF-16.
std::vector<std::string> Arguments(int argc, char** argv);

// Makes standard output and standard error write bytes as given, no line-end
// translation, so that what the tool prints (hex texts, messages) is the
// same on every system. Called before anything is printed.
void UseBinaryStandardStreams();

// Fills `size` bytes at `out` from the operating system's cryptographically
// strong generator (getrandom(2), the source that crypto libraries seed
// from): key files and temporary names. False when the system refuses.
bool RandomBytes(unsigned char* out, std::size_t size) noexcept;

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not
// drop: the tool's copies of passwords, plaintexts and key-file bytes.
void Wipe(void* data, std::size_t size) noexcept;

// Keeps the process out of core dumps and other users' debuggers
// (RLIMIT_CORE 0, not dumpable): it holds keys and plaintext.
void DisableCoreDumps();

}  // namespace keymgmt::os
