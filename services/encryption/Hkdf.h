#pragma once

// HMAC with a key set once, and HKDF-Expand (RFC 5869) on top of it.
// Internal to the library.

#include <cstddef>
#include <memory>

#include "services/encryption/OpenSsl.h"

namespace VEncryptor::detail {

// HMAC over one digest, keyed once: the digest states after the key's inner
// and outer pad blocks are computed when the object is made, so every
// Compute resumes from them (two context copies) instead of hashing the pads
// again. The key lives only inside those OpenSSL contexts, which wipe their
// state when the object is destroyed. One thread at a time.
class Hmac {
public:
    enum class Digest { kSha512, kRipemd160 };

    // Null when the digest is not available or OpenSSL fails.
    static std::unique_ptr<Hmac> Create(Digest digest, ByteView key);

    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    ~Hmac() = default;

    // The tag size in bytes (64 for SHA-512, 20 for RIPEMD-160).
    std::size_t Size() const noexcept { return size_; }

    // HMAC of the concatenation of `pieces` into `out` (Size() bytes).
    bool Compute(std::span<const ByteView> pieces, unsigned char* out);

private:
    Hmac(MdCtxPtr inner, MdCtxPtr outer, MdCtxPtr work, std::size_t size)
        : inner_(std::move(inner)), outer_(std::move(outer)), work_(std::move(work)), size_(size) {}

    MdCtxPtr inner_;  // after the block key ^ 0x36..
    MdCtxPtr outer_;  // after the block key ^ 0x5c..
    MdCtxPtr work_;
    std::size_t size_;
};

// The most info pieces HkdfExpand takes.
inline constexpr std::size_t kMaxHkdfInfoPieces = 6;

// HKDF-Expand with `prk` as the keyed HMAC: `outLength` bytes of output
// keying material for the concatenation of `info` pieces (at most
// kMaxHkdfInfoPieces). False when `outLength` exceeds 255 times the HMAC
// size, there are too many pieces, or OpenSSL fails; `out` is then wiped.
bool HkdfExpand(Hmac& prk, std::span<const ByteView> info, unsigned char* out, std::size_t outLength);

}  // namespace VEncryptor::detail
