/*
 * Builds HMAC objects with a key set once over the crypto primitives and runs HKDF-Expand on them.
 * HkdfExpand feeds the previous block, the info pieces and a one-byte counter to the HMAC and
 * copies block after block into the output until it is full.
 */
#include "services/encryption/Hkdf.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace VEncryptor::detail {

std::unique_ptr<Hmac> Hmac::Create(Digest digest, ByteView key, const CryptoPrimitives& crypto) {
    // Kept as SHA-512; any other value becomes RIPEMD-160.
    const detail::Digest which = digest == Digest::kSha512 ? detail::Digest::kSha512 : detail::Digest::kRipemd160;
    auto mac = crypto.NewMac(which, key);
    if (!mac) return nullptr;
    return std::unique_ptr<Hmac>(new Hmac(std::move(mac), DigestSize(which)));
}

bool HkdfExpand(Hmac& prk, std::span<const ByteView> info, unsigned char* out, std::size_t outLength) {
    const std::size_t hashSize = prk.Size();
    // The counter is one byte, so there are at most 255 blocks. With SHA-512 (64 bytes), that is
    // at most 16320 bytes.
    if (outLength > 255 * hashSize || info.size() > kMaxHkdfInfoPieces) return false;

    // T(i) = HMAC(prk, T(i-1) | info | i), T(0) empty.
    WipedBytes<kMaxDigestSize> block;
    std::array<ByteView, kMaxHkdfInfoPieces + 2> pieces{};
    unsigned char counter = 0;
    std::size_t done = 0;
    while (done < outLength) {
        std::size_t n = 0;
        // The first block has an empty T(0). Later blocks chain the previous block's output.
        pieces[n++] = counter == 0 ? ByteView() : ByteView(block.data, hashSize);
        for (const ByteView& piece : info) pieces[n++] = piece;
        // The counter is raised before its byte is added, so the first block hashes 1.
        ++counter;
        pieces[n++] = ByteView(&counter, 1);
        if (!prk.Compute(std::span<const ByteView>(pieces.data(), n), block.data)) {
            platform::Wipe(out, outLength);
            return false;
        }
        // Only the last block is cut short. For 64 bytes of RIPEMD-160, the blocks give 20, 20, 20
        // and 4 bytes.
        const std::size_t take = std::min(hashSize, outLength - done);
        std::memcpy(out + done, block.data, take);
        done += take;
    }
    return true;
}

}  // namespace VEncryptor::detail
