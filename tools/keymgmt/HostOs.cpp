#include "tools/keymgmt/HostOs.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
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
char g_slotPath[kSlots][kSlotSize];
volatile std::sig_atomic_t g_slotUsed[kSlots];

extern "C" void RemoveTemporariesAndDie(int signal) {
    for (int i = 0; i < kSlots; ++i) {
        if (g_slotUsed[i]) ::unlink(g_slotPath[i]);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void Watch(const std::string& path) {
    if (path.size() >= kSlotSize) return;
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slotUsed[i]) {
            std::memcpy(g_slotPath[i], path.c_str(), path.size() + 1);
            g_slotUsed[i] = 1;
            return;
        }
    }
}

}  // namespace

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

std::string CreateTemporaryBeside(const std::string& target) {
    const std::string prefix = DirectoryOf(target) + "/." + NameOf(target) + ".keymgmt-";
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[6];
        if (RAND_bytes(random, sizeof random) != 1) {
            throw Failure(Exit::Failed, "the random generator failed", E_FAIL);
        }
        static const char digits[] = "0123456789abcdef";
        std::string path = prefix;
        for (unsigned char b : random) {
            path.push_back(digits[b >> 4]);
            path.push_back(digits[b & 15]);
        }
        // Watched before it exists, so that no signal can leave it behind;
        // unlinking a name that is not there (yet) is harmless.
        Watch(path);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        ForgetTemporary(path);
        if (error != EEXIST) {
            throw SystemFailure("cannot create a file in '" + DirectoryOf(target) + "'", error);
        }
    }
    throw Failure(Exit::Failed, "cannot find a free temporary name beside '" + target + "'", HR_FILE_EXISTS);
}

void ForgetTemporary(const std::string& path) {
    for (int i = 0; i < kSlots; ++i) {
        if (g_slotUsed[i] && path == g_slotPath[i]) g_slotUsed[i] = 0;
    }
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

bool SameFile(const std::string& a, const std::string& b) {
    const FileStamp x = Stamp(a);
    const FileStamp y = Stamp(b);
    return x.exists && y.exists && x.device == y.device && x.inode == y.inode;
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

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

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
