/*
 * Maps each Digest to its output size in bytes; a value outside the enumerators yields 0.
 */
#include "services/encryption/Primitives.h"

namespace VEncryptor::detail {

std::size_t DigestSize(Digest digest) noexcept {
    switch (digest) {
        case Digest::kSha256: return 32;
        case Digest::kSha512: return 64;
        case Digest::kRipemd160: return 20;
    }
    return 0;
}

}  // namespace VEncryptor::detail
