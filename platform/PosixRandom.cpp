#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/Error.h"
#include "platform/FaultInjection.h"

namespace platform {

bool RandomBytes(void* out, std::size_t size) noexcept {
    if (int err = fault::Injected(FaultKind::Random)) {
        SetLastErrorFromErrno(err);
        return false;
    }
    auto* bytes = static_cast<unsigned char*>(out);
    // getrandom returns at most 32 MiB per call, and fewer bytes when a
    // signal arrives during a large request.
    while (size != 0) {
        const ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace platform
