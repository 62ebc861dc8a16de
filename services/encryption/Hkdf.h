#pragma once

// HMAC with a key set once, and HKDF-Expand (RFC 5869) on top of it: one
// HKDF for both crypto libraries.
// Internal to the library.

#include <cstddef>
#include <memory>

#include "services/encryption/Primitives.h"

namespace VEncryptor::detail {

// HMAC over one digest with a key set once: a Mac of the crypto primitives,
// which hashes the key's pads once for all Computes. One thread at a time.
class Hmac {
public:
    enum class Digest { kSha512, kRipemd160 };

    // Null when the digest is not available or the crypto library fails.
    // `crypto` must live as long as the object.
    static std::unique_ptr<Hmac> Create(Digest digest, ByteView key, const CryptoPrimitives& crypto = Crypto());

    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    ~Hmac() = default;  // the Mac wipes its key

    // The tag size in bytes (64 for SHA-512, 20 for RIPEMD-160).
    std::size_t Size() const noexcept { return size_; }

    // HMAC of the concatenation of `pieces` into `out` (Size() bytes).
    bool Compute(std::span<const ByteView> pieces, unsigned char* out) { return mac_->Compute(pieces, out); }

private:
    Hmac(std::unique_ptr<Mac> mac, std::size_t size) : mac_(std::move(mac)), size_(size) {}

    std::unique_ptr<Mac> mac_;
    std::size_t size_;
};

// The most info pieces HkdfExpand takes.
inline constexpr std::size_t kMaxHkdfInfoPieces = 6;

// HKDF-Expand with `prk` as the keyed HMAC: `outLength` bytes of output
// keying material for the concatenation of `info` pieces (at most
// kMaxHkdfInfoPieces). False when `outLength` exceeds 255 times the HMAC
// size, there are too many pieces, or the HMAC fails; `out` is then wiped.
bool HkdfExpand(Hmac& prk, std::span<const ByteView> info, unsigned char* out, std::size_t outLength);

}  // namespace VEncryptor::detail
