#pragma once

// Cobblestone-256: the chunked encryption of C2SP (c2sp.org/chunked-encryption)
// instantiated with HKDF-Expand-SHA-512 and AES-256-GCM. The AES container of
// the encryption service is a 4-byte preamble followed by a Cobblestone body
// whose context is that preamble. Internal to the library; the tests use the
// explicit-salt entry points for known answers.
//
// Body:
//
//   0        24             56
//   +--------+--------------+-----------+-----------+-----+--------------+
//   | salt   | commitment   | chunk 0   | chunk 1   | ... | final chunk  |
//   | 24     | 32           | 16384+16  | 16384+16  |     | n+16, n<16384|
//   +--------+--------------+-----------+-----------+-----+--------------+
//
//   key(32) | baseNonce(12) | commitment(32) = HKDF-Expand-SHA-512(
//       prk  = the 32-byte input key,
//       info = "c2sp.org/chunked-encryption@v1+AEAD_AES_256_GCM" | 00 | salt | context,
//       76 bytes)
//   chunk i = AES-256-GCM(key, nonce = baseNonce XOR i as 12 bytes big-endian,
//                         no associated data) of plaintext chunk i, tag appended.
//
// Every chunk but the last holds 16384 plaintext bytes; the last holds fewer,
// possibly none. So a body's length alone says where each chunk ends, and a
// message whose plaintext is a multiple of 16384 bytes ends with an empty
// chunk.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "services/encryption/AesGcm.h"
#include "services/encryption/Hkdf.h"
#include "services/encryption/Primitives.h"

namespace VEncryptor::detail {

class Cobblestone {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kSaltSize = 24;
    static constexpr std::size_t kCommitmentSize = 32;
    static constexpr std::size_t kHeaderSize = kSaltSize + kCommitmentSize;
    static constexpr std::size_t kChunkSize = 16384;
    static constexpr std::size_t kTagSize = AesGcm256::kTagSize;
    static constexpr std::size_t kSealedChunkSize = kChunkSize + kTagSize;

    // Null when `keyLength` is not 32 or the algorithms are not available.
    // The object keeps the key only inside its keyed HMAC context.
    static std::unique_ptr<Cobblestone> Create(const unsigned char* key, std::size_t keyLength,
                                               const CryptoPrimitives& crypto = Crypto());

    Cobblestone(const Cobblestone&) = delete;
    Cobblestone& operator=(const Cobblestone&) = delete;
    ~Cobblestone();

    // The size of the body for a plaintext of `plaintextSize` bytes; false
    // when it does not fit a size_t.
    static bool SealedSize(std::size_t plaintextSize, std::size_t* sealedSize);
    // The plaintext size held by a body of `sealedSize` bytes; false when no
    // well-formed body has that size.
    static bool PlaintextSize(std::size_t sealedSize, std::size_t* plaintextSize);

    // One message at a time. Sealing: BeginSeal, then SealChunk for each chunk
    // in order, the last one shorter than kChunkSize. Opening: BeginOpen, then
    // OpenChunk for each sealed chunk, until IsComplete(). Any failure ends the
    // message; later calls fail until the next Begin.

    // Derives the message keys for `salt` (kSaltSize bytes) and `context` and
    // writes salt | commitment (kHeaderSize bytes) to `header`.
    bool BeginSeal(const unsigned char* salt, ByteView context, unsigned char* header);
    // Seals `size` (at most kChunkSize) bytes of `in` into `out` (size +
    // kTagSize bytes). A chunk shorter than kChunkSize is the final one.
    bool SealChunk(const unsigned char* in, std::size_t size, unsigned char* out);

    // Derives the message keys from the salt in `header` (kHeaderSize bytes)
    // and `context`, and checks the commitment in constant time. False for
    // another key or context, or a changed salt or commitment; no chunk can
    // be opened then.
    bool BeginOpen(const unsigned char* header, ByteView context);
    // Opens one sealed chunk of `size` bytes (kTagSize to kSealedChunkSize)
    // into `out` (size - kTagSize bytes). A chunk shorter than
    // kSealedChunkSize is the final one. On false `out` holds nothing.
    bool OpenChunk(const unsigned char* in, std::size_t size, unsigned char* out);
    // True once the final chunk has been sealed or opened.
    bool IsComplete() const noexcept { return state_ == State::kComplete; }

    // The whole body at once. Seal writes SealedSize(plaintext.size()) bytes
    // to `out`. Open writes PlaintextSize(sealed.size()) bytes to `out` and,
    // on false, leaves them wiped.
    bool Seal(const unsigned char* salt, ByteView context, ByteView plaintext, unsigned char* out);
    bool Open(ByteView context, ByteView sealed, unsigned char* out);

private:
    enum class State { kIdle, kSealing, kOpening, kComplete };

    Cobblestone(std::unique_ptr<Hmac> prk, std::unique_ptr<AesGcm256> gcm)
        : prk_(std::move(prk)), gcm_(std::move(gcm)) {}

    // Sets the GCM key and base nonce of the message; writes the commitment.
    bool Derive(const unsigned char* salt, ByteView context, unsigned char* commitment);
    void NextNonce(unsigned char* nonce) const;

    std::unique_ptr<Hmac> prk_;
    std::unique_ptr<AesGcm256> gcm_;
    unsigned char baseNonce_[AesGcm256::kNonceSize] = {};
    std::uint64_t counter_ = 0;
    State state_ = State::kIdle;
};

}  // namespace VEncryptor::detail
