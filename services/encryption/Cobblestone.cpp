/*
 * Implements the Cobblestone chunked encryption. Create keys an HMAC-SHA-512 context with the
 * input key and builds a GCM cipher. BeginSeal or BeginOpen calls Derive, which expands the salt
 * and context into a GCM key, a base nonce and a commitment, and resets the chunk counter.
 * SealChunk and OpenChunk each take the next nonce from that counter, become complete on a short
 * chunk, and fall back to idle on any failure. Seal and Open run these calls over a whole body,
 * and the size helpers convert between body and plaintext lengths.
 */
#include "services/encryption/Cobblestone.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "services/SecretMemory.h"

namespace VEncryptor::detail {

namespace {

constexpr char kLabel[] = "c2sp.org/chunked-encryption@v1+AEAD_AES_256_GCM";
constexpr unsigned char kLabelEnd = 0;

// This is 76 bytes: a 32-byte key, a 12-byte nonce and a 32-byte commitment, which Derive splits
// in that order.
constexpr std::size_t kDerivedSize = AesGcm256::kKeySize + AesGcm256::kNonceSize + Cobblestone::kCommitmentSize;

}  // namespace

std::unique_ptr<Cobblestone> Cobblestone::Create(const unsigned char* key, std::size_t keyLength,
                                                 const CryptoPrimitives& crypto) {
    if (key == nullptr || keyLength != kKeySize) return nullptr;
    auto prk = Hmac::Create(Hmac::Digest::kSha512, ByteView(key, keyLength), crypto);
    auto gcm = AesGcm256::Create(crypto);
    if (!prk || !gcm) return nullptr;
    return std::unique_ptr<Cobblestone>(new Cobblestone(std::move(prk), std::move(gcm)));
}

Cobblestone::~Cobblestone() { platform::Wipe(baseNonce_, sizeof baseNonce_); }

bool Cobblestone::SealedSize(std::size_t plaintextSize, std::size_t* sealedSize) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const std::size_t full = plaintextSize / kChunkSize;
    const std::size_t rest = plaintextSize % kChunkSize;
    // The bound leaves room for the header and one more sealed chunk, which covers rest plus the
    // tag. For example, 20000 bytes give full 1 and rest 3616, so the body is 56+16400+3616+16 =
    // 20088 bytes.
    if (full > (kMax - kHeaderSize - kSealedChunkSize) / kSealedChunkSize) return false;
    *sealedSize = kHeaderSize + full * kSealedChunkSize + rest + kTagSize;
    return true;
}

bool Cobblestone::PlaintextSize(std::size_t sealedSize, std::size_t* plaintextSize) {
    if (sealedSize < kHeaderSize + kTagSize) return false;
    const std::size_t chunks = sealedSize - kHeaderSize;
    // For example, 20088 bytes give chunks 20032 and rest 3632, so the plaintext is 16384+3632-16
    // = 20000 bytes.
    const std::size_t rest = chunks % kSealedChunkSize;
    // The final chunk is shorter than a full one and holds at least its tag.
    if (rest < kTagSize) return false;
    *plaintextSize = chunks / kSealedChunkSize * kChunkSize + rest - kTagSize;
    return true;
}

bool Cobblestone::Derive(const unsigned char* salt, ByteView context, unsigned char* commitment) {
    const std::array<ByteView, 4> info = {
        ByteView(reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1),
        ByteView(&kLabelEnd, 1),
        ByteView(salt, kSaltSize),
        context,
    };
    WipedBytes<kDerivedSize> derived;
    // When this or SetKey fails, the caller has already set the state to idle, so no chunk can
    // run.
    if (!HkdfExpand(*prk_, info, derived.data, derived.size())) return false;
    if (!gcm_->SetKey(derived.data)) return false;
    std::memcpy(baseNonce_, derived.data + AesGcm256::kKeySize, AesGcm256::kNonceSize);
    std::memcpy(commitment, derived.data + AesGcm256::kKeySize + AesGcm256::kNonceSize, kCommitmentSize);
    // Each message gets its own key and base nonce from its salt, so the counter restarts from
    // zero.
    counter_ = 0;
    return true;
}

void Cobblestone::NextNonce(unsigned char* nonce) const {
    std::memcpy(nonce, baseNonce_, AesGcm256::kNonceSize);
    std::uint64_t i = counter_;
    // XORs the counter big-endian into the nonce's tail and stops once the counter is exhausted.
    // Counter 0 yields the base nonce, and 258 (0x0102) XORs 01 and 02 into the last two bytes.
    for (std::size_t k = AesGcm256::kNonceSize; k-- > 0 && i != 0; i >>= 8) {
        nonce[k] ^= static_cast<unsigned char>(i & 0xFF);
    }
}

bool Cobblestone::BeginSeal(const unsigned char* salt, ByteView context, unsigned char* header) {
    // The state is reset first, so a failed derive cannot continue an earlier message.
    state_ = State::kIdle;
    std::memcpy(header, salt, kSaltSize);
    if (!Derive(salt, context, header + kSaltSize)) return false;
    state_ = State::kSealing;
    return true;
}

bool Cobblestone::SealChunk(const unsigned char* in, std::size_t size, unsigned char* out) {
    if (state_ != State::kSealing || size > kChunkSize) {
        state_ = State::kIdle;
        return false;
    }
    unsigned char nonce[AesGcm256::kNonceSize];
    NextNonce(nonce);
    if (!gcm_->Seal(nonce, ByteView(), in, size, out, out + size)) {
        state_ = State::kIdle;
        return false;
    }
    // The counter advances only after a successful seal, so chunk i always uses nonce i.
    ++counter_;
    // A short chunk, including an empty one, is final, and later SealChunk calls fail.
    if (size < kChunkSize) state_ = State::kComplete;
    return true;
}

bool Cobblestone::BeginOpen(const unsigned char* header, ByteView context) {
    state_ = State::kIdle;
    WipedBytes<kCommitmentSize> expected;
    if (!Derive(header, context, expected.data)) return false;
    // The commitment binds the key and context: a wrong key fails here, in
    // constant time, before any chunk is touched.
    if (!VSecret::Equal(expected.data, header + kSaltSize, kCommitmentSize)) return false;
    state_ = State::kOpening;
    return true;
}

bool Cobblestone::OpenChunk(const unsigned char* in, std::size_t size, unsigned char* out) {
    if (state_ != State::kOpening || size < kTagSize || size > kSealedChunkSize) {
        state_ = State::kIdle;
        return false;
    }
    // The tag is the chunk's last 16 bytes, so a 16-byte chunk is an empty final chunk.
    const std::size_t plainSize = size - kTagSize;
    unsigned char nonce[AesGcm256::kNonceSize];
    NextNonce(nonce);
    if (!gcm_->Open(nonce, ByteView(), in, plainSize, in + plainSize, out)) {
        state_ = State::kIdle;
        return false;
    }
    ++counter_;
    if (size < kSealedChunkSize) state_ = State::kComplete;
    return true;
}

bool Cobblestone::Seal(const unsigned char* salt, ByteView context, ByteView plaintext, unsigned char* out) {
    if (!BeginSeal(salt, context, out)) return false;
    out += kHeaderSize;
    std::size_t done = 0;
    // The loop runs once more when the plaintext is a multiple of the chunk
    // size: that message ends with an empty chunk.
    do {
        // n is zero only for the empty final chunk after a whole number of full chunks.
        const std::size_t n = std::min(kChunkSize, plaintext.size() - done);
        if (!SealChunk(plaintext.data() + done, n, out)) return false;
        done += n;
        out += n + kTagSize;
    } while (!IsComplete());
    return true;
}

bool Cobblestone::Open(ByteView context, ByteView sealed, unsigned char* out) {
    std::size_t plainSize = 0;
    // The length is checked before any key is derived.
    if (!PlaintextSize(sealed.size(), &plainSize) || !BeginOpen(sealed.data(), context)) return false;
    std::size_t in = kHeaderSize;
    std::size_t produced = 0;
    while (!IsComplete()) {
        // Because PlaintextSize accepted the length, every n is a full sealed chunk except the
        // last, which is shorter and completes the message.
        const std::size_t n = std::min(kSealedChunkSize, sealed.size() - in);
        if (!OpenChunk(sealed.data() + in, n, out + produced)) {
            // Chunks opened earlier are wiped too, because the message as a whole failed.
            if (plainSize != 0) platform::Wipe(out, plainSize);
            return false;
        }
        in += n;
        produced += n - kTagSize;
    }
    return true;
}

}  // namespace VEncryptor::detail
