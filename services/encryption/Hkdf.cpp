#include "services/encryption/Hkdf.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace VEncryptor::detail {

std::unique_ptr<Hmac> Hmac::Create(Digest digest, ByteView key) {
    const Algorithms& algorithms = GetAlgorithms();
    const EVP_MAC_CTX* prototype = digest == Digest::kSha512 ? algorithms.hmacSha512 : algorithms.hmacRipemd160;
    if (prototype == nullptr) return nullptr;
    MacCtxPtr ctx(EVP_MAC_CTX_dup(prototype));
    if (!ctx) return nullptr;
    // HMAC takes an empty key; OpenSSL wants a non-null pointer for it.
    static const unsigned char kNoKey = 0;
    const unsigned char* keyData = key.empty() ? &kNoKey : key.data();
    if (EVP_MAC_init(ctx.get(), keyData, key.size(), nullptr) != 1) return nullptr;
    const std::size_t size = EVP_MAC_CTX_get_mac_size(ctx.get());
    if (size == 0 || size > EVP_MAX_MD_SIZE) return nullptr;
    return std::unique_ptr<Hmac>(new Hmac(std::move(ctx), size));
}

bool Hmac::Compute(std::span<const ByteView> pieces, unsigned char* out) {
    // A null key re-initialises HMAC with the key already set.
    if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) return false;
    for (const ByteView& piece : pieces) {
        if (!piece.empty() && EVP_MAC_update(ctx_.get(), piece.data(), piece.size()) != 1) return false;
    }
    std::size_t written = 0;
    return EVP_MAC_final(ctx_.get(), out, &written, size_) == 1 && written == size_;
}

bool HkdfExpand(Hmac& prk, std::span<const ByteView> info, unsigned char* out, std::size_t outLength) {
    const std::size_t hashSize = prk.Size();
    if (outLength > 255 * hashSize || info.size() > kMaxHkdfInfoPieces) return false;

    // T(i) = HMAC(prk, T(i-1) | info | i), T(0) empty.
    WipedBytes<EVP_MAX_MD_SIZE> block;
    std::array<ByteView, kMaxHkdfInfoPieces + 2> pieces{};
    unsigned char counter = 0;
    std::size_t done = 0;
    while (done < outLength) {
        std::size_t n = 0;
        pieces[n++] = counter == 0 ? ByteView() : ByteView(block.data, hashSize);
        for (const ByteView& piece : info) pieces[n++] = piece;
        ++counter;
        pieces[n++] = ByteView(&counter, 1);
        if (!prk.Compute(std::span<const ByteView>(pieces.data(), n), block.data)) {
            OPENSSL_cleanse(out, outLength);
            return false;
        }
        const std::size_t take = std::min(hashSize, outLength - done);
        std::memcpy(out + done, block.data, take);
        done += take;
    }
    return true;
}

}  // namespace VEncryptor::detail
