/*
 * Fills a caller's buffer from the Windows system-preferred random generator, and fails early when
 * a random-generation fault is injected.
 */
#include "platform/Random.h"

#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include "platform/Error.h"
#include "platform/FaultInjection.h"

namespace platform {

bool RandomBytes(void* out, std::size_t size) noexcept {
    if (int err = fault::Injected(FaultKind::Random)) {
        SetLastErrorFromErrno(err);
        return false;
    }
    auto* bytes = static_cast<unsigned char*>(out);
    // BCryptGenRandom takes a ULONG count.
    constexpr std::size_t kMaxCall = std::numeric_limits<ULONG>::max();
    while (size != 0) {
        // A size above the ULONG limit is filled in chunks: 5 GiB takes one call of 4294967295
        // bytes, then one of the remaining 1073741825.
        const ULONG part = static_cast<ULONG>(size < kMaxCall ? size : kMaxCall);
        const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        bytes += part;
        size -= part;
    }
    return true;
}

}  // namespace platform
