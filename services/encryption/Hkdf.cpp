#include "services/encryption/Hkdf.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace VEncryptor::detail {

namespace {

// The largest block size of the digests used here (SHA-512).
constexpr std::size_t kMaxBlockSize = 128;

// A digest context that has absorbed one block: the block key XOR `pad`.
MdCtxPtr PadState(const EVP_MD* md, const unsigned char* blockKey, std::size_t blockSize, unsigned char pad) {
    WipedBytes<kMaxBlockSize> block;
    for (std::size_t i = 0; i < blockSize; ++i) block.data[i] = blockKey[i] ^ pad;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), block.data, blockSize) != 1) {
        return nullptr;
    }
    return ctx;
}

}  // namespace

std::unique_ptr<Hmac> Hmac::Create(Digest digest, ByteView key) {
    const Algorithms& algorithms = GetAlgorithms();
    const EVP_MD* md = digest == Digest::kSha512 ? algorithms.sha512 : algorithms.ripemd160;
    if (md == nullptr) return nullptr;
    const int blockSize = EVP_MD_get_block_size(md);
    const int size = EVP_MD_get_size(md);
    if (blockSize <= 0 || static_cast<std::size_t>(blockSize) > kMaxBlockSize || size <= 0 || size > blockSize) {
        return nullptr;
    }

    // RFC 2104: a key longer than a block is replaced by its hash; the block
    // key is the key followed by zeros.
    WipedBytes<kMaxBlockSize> blockKey;
    std::memset(blockKey.data, 0, sizeof blockKey.data);
    if (key.size() > static_cast<std::size_t>(blockSize)) {
        unsigned int length = 0;
        if (EVP_Digest(key.data(), key.size(), blockKey.data, &length, md, nullptr) != 1) return nullptr;
    } else if (!key.empty()) {
        std::memcpy(blockKey.data, key.data(), key.size());
    }
    MdCtxPtr inner = PadState(md, blockKey.data, static_cast<std::size_t>(blockSize), 0x36);
    MdCtxPtr outer = PadState(md, blockKey.data, static_cast<std::size_t>(blockSize), 0x5c);
    MdCtxPtr work(EVP_MD_CTX_new());
    if (!inner || !outer || !work) return nullptr;
    return std::unique_ptr<Hmac>(
        new Hmac(std::move(inner), std::move(outer), std::move(work), static_cast<std::size_t>(size)));
}

bool Hmac::Compute(std::span<const ByteView> pieces, unsigned char* out) {
    if (EVP_MD_CTX_copy_ex(work_.get(), inner_.get()) != 1) return false;
    for (const ByteView& piece : pieces) {
        if (!piece.empty() && EVP_DigestUpdate(work_.get(), piece.data(), piece.size()) != 1) return false;
    }
    WipedBytes<EVP_MAX_MD_SIZE> innerHash;
    unsigned int length = 0;
    return EVP_DigestFinal_ex(work_.get(), innerHash.data, &length) == 1 && length == size_ &&
           EVP_MD_CTX_copy_ex(work_.get(), outer_.get()) == 1 &&
           EVP_DigestUpdate(work_.get(), innerHash.data, size_) == 1 &&
           EVP_DigestFinal_ex(work_.get(), out, &length) == 1 && length == size_;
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
