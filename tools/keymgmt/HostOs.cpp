#include "tools/keymgmt/HostOs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "tools/keymgmt/Failure.h"

namespace keymgmt::os {
namespace {

Failure SystemFailure(const std::string& what, int error) {
    Exit exit = Exit::Failed;
    HRESULT code = E_FAIL;
    switch (error) {
        case ENOENT:
            exit = Exit::NotFound;
            code = HR_FILE_NOT_FOUND;
            break;
        case ENOTDIR:
            exit = Exit::NotFound;
            code = static_cast<HRESULT>(0x80070003u);
            break;
        case EEXIST:
            code = HR_FILE_EXISTS;
            break;
        case EACCES:
        case EPERM:
            code = HR_ACCESS_DENIED;
            break;
        case ENOSPC:
            code = static_cast<HRESULT>(0x80070070u);
            break;
        default:
            break;
    }
    return Failure(exit, what + ": " + std::strerror(error), code);
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SyncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The new name is durable only once its directory is; a failure here is
    // not worth failing the whole command over, the data itself is synced.
    (void)::fsync(fd);
    ::close(fd);
}

// Temporary files to remove when a signal ends the process. Fixed storage,
// so that the handler touches nothing but these bytes and unlink().
constexpr int kSlots = 4;
constexpr std::size_t kSlotSize = 4096;
char gSlotPath[kSlots][kSlotSize];
volatile std::sig_atomic_t gSlotUsed[kSlots];

extern "C" void RemoveTemporariesAndDie(int signal) {
    for (int i = 0; i < kSlots; ++i) {
        if (gSlotUsed[i]) ::unlink(gSlotPath[i]);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void ForgetTemporary(const std::string& path) {
    for (int i = 0; i < kSlots; ++i) {
        if (gSlotUsed[i] && path == gSlotPath[i]) gSlotUsed[i] = 0;
    }
}

void Watch(const std::string& path) {
    if (path.size() >= kSlotSize) return;
    for (int i = 0; i < kSlots; ++i) {
        if (!gSlotUsed[i]) {
            std::memcpy(gSlotPath[i], path.c_str(), path.size() + 1);
            gSlotUsed[i] = 1;
            return;
        }
    }
}

// Creates a new file named `prefix` and twelve random hex digits:
// exclusively, never through a link, mode 0600, and keeps it open. Returns
// the descriptor; `path` gets its name. Watched from before it exists, so
// that no signal can leave it behind (unlinking a name that is not there yet
// is harmless). Throws `failure` with the system's reason, and `exhausted`
// when every name tried was taken.
int CreateExclusively(const std::string& prefix, const std::string& failure, const std::string& exhausted,
                      std::string& path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[6];
        if (!RandomBytes(random, sizeof random)) {
            throw Failure(Exit::Failed, "the random generator failed", E_FAIL);
        }
        // The library's hex helper is internal, and a public one for these two
        // lines would widen the interface every host depends on.
        static const char digits[] = "0123456789abcdef";
        path = prefix;
        for (unsigned char b : random) {
            path.push_back(digits[b >> 4]);
            path.push_back(digits[b & 15]);
        }
        Watch(path);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const int error = errno;
        if (fd >= 0) return fd;
        ForgetTemporary(path);
        if (error != EEXIST) throw SystemFailure(failure, error);
    }
    throw Failure(Exit::Failed, exhausted, HR_FILE_EXISTS);
}

// Creates the private temporary beside `target`.
int CreateTemporaryBeside(const std::string& target, std::string& path) {
    return CreateExclusively(DirectoryOf(target) + "/." + NameOf(target) + ".keymgmt-",
                             "cannot create a file in '" + DirectoryOf(target) + "'",
                             "cannot find a free temporary name beside '" + target + "'", path);
}

// Where the links at `path` lead, each link owned by the caller or root.
std::string FollowTrustedLinks(const std::string& argument) {
    std::string path = argument;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            throw Failure(Exit::Usage,
                          "the output '" + path + "' is a symbolic link of another user (uid " +
                              std::to_string(st.st_uid) + "); it is not followed",
                          E_INVALIDARG);
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) throw SystemFailure("cannot read the link '" + path + "'", errno);
        target[n] = 0;
        path = (target[0] == '/' || path.find('/') == std::string::npos) ? std::string(target)
                                                                          : DirectoryOf(path) + "/" + target;
    }
    throw SystemFailure("cannot follow the links at '" + argument + "'", ELOOP);
}

std::string KindOf(mode_t mode) {
    if (S_ISREG(mode)) return "regular file";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISLNK(mode)) return "symbolic link";
    return "special file";
}

int DuplicateOf(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw SystemFailure("cannot duplicate a descriptor", errno);
    return copy;
}

}  // namespace

// The most one write() passes. Larger writes into the page cache were seen
// to take five times as long now and then (a 256 MiB output: 0.47 s instead
// of 0.09 s, in about half the runs, on Linux 6.18 with ext4, which caches a
// large write in large folios); writes of 256 KiB were never slowed.
constexpr std::size_t kMostPerWrite = std::size_t{256} << 10;

bool WriteAll(std::intptr_t fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(fd), data, std::min(size, kMostPerWrite));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t ReadSome(std::intptr_t fd, unsigned char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(fd), data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void CloseDescriptor(std::intptr_t fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
}

std::intptr_t Duplicate(std::intptr_t fd) { return DuplicateOf(static_cast<int>(fd)); }

PipeEnds MakePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw SystemFailure("cannot create a pipe", errno);
    // Plaintext crosses the pipe in the library's chunks of up to 1 MiB; the
    // default 64 KiB buffer would switch between its two threads sixteen
    // times a chunk. Where the system refuses (the user's pipe-buffer limit
    // reached), the default buffer is only slower.
    (void)::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    return {ends[0], ends[1]};
}

std::intptr_t OpenNullDevice() {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw SystemFailure("cannot open '/dev/null'", errno);
    return fd;
}

std::string LastErrorText() { return std::strerror(errno); }

std::unique_ptr<Output> Output::Open(const std::string& argument) {
    std::unique_ptr<Output> out(new Output);
    if (argument == "-") {
        out->fd_ = DuplicateOf(STDOUT_FILENO);
        out->stream_ = true;
        out->name_ = "standard output";
        return out;
    }
    out->name_ = FollowTrustedLinks(argument);
    struct stat st {};
    if (::stat(out->name_.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            out->fd_ = ::open(out->name_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (out->fd_ < 0) throw SystemFailure("cannot open the output '" + out->name_ + "'", errno);
            struct stat opened {};
            if (::fstat(out->fd_, &opened) != 0 || !(S_ISFIFO(opened.st_mode) || S_ISCHR(opened.st_mode))) {
                throw Failure(Exit::Busy, "the output '" + out->name_ + "' was replaced while it was opened",
                              E_FAIL);
            }
            out->stream_ = true;
            return out;
        }
        if (!S_ISREG(st.st_mode)) {
            throw Failure(Exit::Usage, "the output '" + out->name_ + "' is a " + KindOf(st.st_mode), E_INVALIDARG);
        }
        out->replacing_ = true;
        out->uid_ = st.st_uid;
        out->gid_ = st.st_gid;
        out->mode_ = st.st_mode & 0777;
    } else if (errno != ENOENT) {
        throw SystemFailure("cannot use the output '" + out->name_ + "'", errno);
    }
    out->fd_ = CreateTemporaryBeside(out->name_, out->temp_);
    return out;
}

std::unique_ptr<Output> Output::OpenSpool(const std::string& directory) {
    std::unique_ptr<Output> out(new Output);
    out->name_ = directory;
    out->spool_ = true;
    const std::string failure = "cannot create a temporary file in '" + directory + "'";
    // O_EXCL: the file can never be given a name (linkat) either.
    out->fd_ = ::open(directory.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (out->fd_ >= 0) return out;
    // EISDIR: a kernel that predates O_TMPFILE saw only O_DIRECTORY.
    if (errno != EOPNOTSUPP && errno != EISDIR) throw SystemFailure(failure, errno);
    const std::string within = directory.empty() || directory.back() != '/' ? directory + "/" : directory;
    std::string path;
    out->fd_ = CreateExclusively(within + ".keymgmt-spool-", failure,
                                 "cannot find a free temporary name in '" + directory + "'", path);
    const int removed = ::unlink(path.c_str());
    const int error = errno;
    ForgetTemporary(path);
    if (removed != 0) throw SystemFailure("cannot remove '" + path + "'", error);
    return out;
}

Output::~Output() {
    if (!stream_ && !published_ && !temp_.empty()) {
        // Only a file this process created under that name is removed.
        struct stat named {}, held {};
        if (::lstat(temp_.c_str(), &named) == 0 && ::fstat(fd_, &held) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            ::unlink(temp_.c_str());
        }
        ForgetTemporary(temp_);
    }
    if (fd_ >= 0) ::close(fd_);
}

std::intptr_t Output::Duplicate() const { return DuplicateOf(fd_); }

void Output::Write(const unsigned char* data, std::size_t size) {
    if (!WriteAll(fd_, data, size)) throw SystemFailure("cannot write " + Described(), errno);
}

std::int64_t Output::Written() const {
    struct stat st {};
    if (stream_ || ::fstat(fd_, &st) != 0) return 0;
    return st.st_size;
}

void Output::Rewind() {
    if (stream_) return;
    // An empty temporary is left alone: on ext4 a truncate to 0 makes the
    // file's close write it back at once.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd_, 0) != 0) || ::lseek(fd_, 0, SEEK_SET) != 0) {
        throw SystemFailure("cannot empty '" + temp_ + "'", errno);
    }
}

void Output::Seek(std::int64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != offset) {
        throw SystemFailure("cannot write " + Described(), errno);
    }
}

void Output::Cut() {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(fd_, at) != 0) throw SystemFailure("cannot write " + Described(), errno);
}

void Output::Publish(bool durable) {
    if (stream_ || spool_) return;
    struct stat named {}, held {};
    if (::lstat(temp_.c_str(), &named) != 0 || ::fstat(fd_, &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
        throw Failure(Exit::Busy,
                      "the temporary file '" + temp_ + "' was replaced by another process; '" + name_ +
                          "' was left as it was",
                      E_FAIL);
    }
    if (replacing_) {
        // The owner first: changing it clears set-id bits, which are not
        // kept anyway.
        if (::fchown(fd_, uid_, gid_) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), gid_);
        if (::fchmod(fd_, mode_) != 0) throw SystemFailure("cannot set the mode of '" + temp_ + "'", errno);
    }
    if (durable && ::fsync(fd_) != 0) throw SystemFailure("cannot write '" + name_ + "'", errno);
    if (::rename(temp_.c_str(), name_.c_str()) != 0) {
        throw SystemFailure("cannot replace '" + name_ + "'", errno);
    }
    published_ = true;
    ForgetTemporary(temp_);
    if (durable) SyncDirectory(DirectoryOf(name_));
}

std::unique_ptr<Input> Input::Open(const std::string& argument) {
    std::unique_ptr<Input> in(new Input);
    if (argument == "-") {
        in->fd_ = DuplicateOf(STDIN_FILENO);
        in->name_ = "standard input";
    } else {
        in->name_ = argument;
        in->fd_ = ::open(argument.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (in->fd_ < 0) throw SystemFailure("cannot open the input '" + argument + "'", errno);
    }
    struct stat st {};
    if (::fstat(in->fd_, &st) != 0) throw SystemFailure("cannot read '" + in->name_ + "'", errno);
    if (S_ISDIR(st.st_mode)) throw Failure(Exit::Usage, "the input '" + argument + "' is a directory", E_INVALIDARG);
    in->seekable_ = S_ISREG(st.st_mode);
    if (in->seekable_) {
        // Shared, one attempt, held while the descriptor is open: a writer
        // that holds the file exclusively refuses the command.
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(in->fd_, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
            throw Failure(Exit::Busy, "the input '" + in->name_ + "' is locked by another process", HR_LOCK_VIOLATION);
        }
    }
    return in;
}

Input::~Input() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t Input::Size() const {
    struct stat st {};
    if (!seekable_ || ::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

std::intptr_t Input::Duplicate() const { return DuplicateOf(fd_); }

std::size_t Input::Read(unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::int64_t n = ReadSome(fd_, data + done, size - done);
        if (n < 0) throw SystemFailure("cannot read '" + name_ + "'", errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void CreatePrivateFile(const std::string& path, const unsigned char* data, std::size_t size) {
    // O_EXCL with O_NOFOLLOW: never write through a link planted at the path,
    // never overwrite an existing key file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST) {
            throw Failure(Exit::Failed, "'" + path + "' already exists; it is never overwritten", HR_FILE_EXISTS);
        }
        throw SystemFailure("cannot create '" + path + "'", error);
    }
    if (!WriteAll(fd, data, size) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw SystemFailure("cannot write '" + path + "'", error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw SystemFailure("cannot write '" + path + "'", error);
    }
    SyncDirectory(DirectoryOf(path));
}

FileStamp Stamp(const std::string& path) {
    struct stat st {};
    FileStamp stamp;
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

std::int64_t SizeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

bool IsLockedByAnother(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // F_OFD_GETLK reports the first lock that would block a write lock of
    // this open file; it takes nothing and needs no write access to the file.
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    const bool locked = ::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

FileFacts Facts(const std::string& path) {
    struct stat st {};
    FileFacts facts;
    if (::stat(path.c_str(), &st) != 0) return facts;
    facts.exists = true;
    facts.regular = S_ISREG(st.st_mode);
    facts.kind = KindOf(st.st_mode);
    facts.size = st.st_size;
    facts.mode = st.st_mode & 07777;
    facts.uid = st.st_uid;
    facts.gid = st.st_gid;
    const struct passwd* user = ::getpwuid(st.st_uid);
    facts.owner = user ? user->pw_name : std::to_string(st.st_uid);
    const struct group* group = ::getgrgid(st.st_gid);
    facts.group = group ? group->gr_name : std::to_string(st.st_gid);
    return facts;
}

void RequireReadableFile(const std::string& path, const std::string& what) {
    // O_NONBLOCK: a FIFO at the path must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw SystemFailure("cannot read the " + what + " '" + path + "'", errno);
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        throw Failure(Exit::Failed, "the " + what + " '" + path + "' is a " + KindOf(st.st_mode) +
                                        ", not a regular file",
                      E_INVALIDARG);
    }
}

void TakeOwnerOf(const std::string& path, const std::string& like) {
    struct stat model {};
    if (::stat(like.c_str(), &model) != 0) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (::fchown(fd, model.st_uid, model.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), model.st_gid);
    ::close(fd);
}

std::vector<std::string> ListDirectory(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool IsRoot() { return ::geteuid() == 0; }

bool RandomBytes(unsigned char* out, std::size_t size) noexcept {
    while (size != 0) {
        const ssize_t got = ::getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void Wipe(void* data, std::size_t size) noexcept {
    if (size != 0) ::explicit_bzero(data, size);
}

void DisableCoreDumps() {
    const struct rlimit none {0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

// POSIX streams never translate line ends.
void UseBinaryStandardStreams() {}

void InstallSignalHandlers() {
    std::signal(SIGPIPE, SIG_IGN);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = RemoveTemporariesAndDie;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace keymgmt::os
