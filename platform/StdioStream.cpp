// The stream half of platform/Stream.h: C library calls that both operating
// systems share. Their failures are errno values, so they go through the
// one table of platform/Error.h on Windows too.

#include <cerrno>
#include <cstdio>

#include "platform/Error.h"
#include "platform/ErrorCodes.h"
#include "platform/FaultInjection.h"
#include "platform/StdioShim.h"
#include "platform/Stream.h"

namespace platform {

using fault::Injected;

bool MakeUnbuffered(std::FILE* stream) {
    if (!stream) return Fail(EBADF);
    if (::setvbuf(stream, nullptr, _IONBF, 0) != 0) return Fail(errno != 0 ? errno : EINVAL);
    return true;
}

FileHandle DescriptorOfStream(std::FILE* stream) {
    if (!stream) return FailOpen(EBADF);
    int fd = stdio::Descriptor(stream);
    if (fd < 0) return FailOpen(errno);
    return fd;
}

bool ReadStream(std::FILE* stream, void* data, std::size_t size, std::size_t* done) {
    *done = 0;
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Read, stdio::FdOf(stream))) return Fail(err);
    auto* p = static_cast<unsigned char*>(data);
    ::clearerr(stream);
    while (*done < size) {
        std::size_t n = ::fread(p + *done, 1, size - *done, stream);
        *done += n;
        if (*done == size) break;
        if (!::ferror(stream)) {
            if (::feof(stream)) break;
            // Neither the end nor an error: the C library refused to read a
            // stream not open for reading without saying so (Windows' does).
            return Fail(EBADF);
        }
        const int err = errno != 0 ? errno : EIO;
        // A signal cut the transfer short; the stream lost nothing.
        if (err == EINTR) {
            ::clearerr(stream);
            continue;
        }
        return Fail(err);
    }
    return true;
}

bool ReadStreamLine(std::FILE* stream, char* data, std::size_t size, std::size_t* length) {
    *length = 0;
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Read, stdio::FdOf(stream))) return Fail(err);
    if (size == 0) return true;
    // fgets itself cannot say how many bytes it stored when a NUL byte came
    // from the stream; reading byte by byte under the stream's lock can.
    stdio::Lock(stream);
    stdio::ClearUnlocked(stream);
    std::size_t n = 0;
    int err = 0;
    while (n + 1 < size) {
        int c = stdio::GetUnlocked(stream);
        if (c == EOF) {
            if (!stdio::ErrorUnlocked(stream)) {
                // As in ReadStream: neither the end nor an error is a refusal.
                if (!stdio::EndUnlocked(stream)) err = EBADF;
                break;
            }
            err = errno != 0 ? errno : EIO;
            if (err == EINTR) {
                stdio::ClearUnlocked(stream);
                err = 0;
                continue;
            }
            break;
        }
        data[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    data[n] = '\0';
    stdio::Unlock(stream);
    *length = n;
    if (err != 0) return Fail(err);
    return true;
}

bool WriteStream(std::FILE* stream, const void* data, std::size_t size) {
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Write, stdio::FdOf(stream))) return Fail(err);
    ::clearerr(stream);
    errno = 0;
    if (::fwrite(data, size, 1, stream) == 1) return true;
    // A stream that takes nothing without an error is out of room.
    return Fail(errno != 0 ? errno : ENOSPC);
}

bool DrainStream(std::FILE* stream) {
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Write, stdio::FdOf(stream))) return Fail(err);
    if (stdio::Drain(stream) != 0) return Fail(errno);
    return true;
}

bool FlushStream(std::FILE* stream) {
    if (!DrainStream(stream)) return false;
    return SyncDescriptor(stdio::Descriptor(stream));
}

bool GetStreamPosition(std::FILE* stream, std::int64_t* position) {
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Seek, stdio::FdOf(stream))) return Fail(err);
    const std::int64_t pos = stdio::Tell(stream);
    if (pos < 0) return Fail(errno);
    *position = pos;
    return true;
}

bool SetStreamPosition(std::FILE* stream, std::int64_t position) {
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Seek, stdio::FdOf(stream))) return Fail(err);
    if (position < 0) return Fail(EINVAL);
    if (stdio::SeekTo(stream, position) != 0) return Fail(errno);
    return true;
}

}  // namespace platform
