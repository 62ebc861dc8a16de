#pragma once

// One AES container (version 3) sealed or opened piece by piece. Internal to
// the library: buffer encryption, file encryption and the encryptors' stream
// form all go through it, so that there is one chunk loop.
//
//   0            3      4        28             60
//   +------------+------+--------+--------------+---------+-----+--------------+
//   | C3 56 4B   | kind | salt   | commitment   | chunk 0 | ... | final chunk  |
//   +------------+------+--------+--------------+---------+-----+--------------+
//    \___ preamble ____/ \___ Cobblestone-256 body (Cobblestone.h) __________/
//
// The body's context is the preamble followed by the caller's context tail:
// nothing for kinds 01 and 02, the chunk size of the stream form (u32
// big-endian) for kind 03. A container decrypts only as the kind it was
// sealed as, and only with the same context tail.
//
// A message is handed over in pieces. Every piece but the last holds whole
// chunks only (a multiple of kChunkSize plaintext bytes, a multiple of
// kSealedChunkSize sealed bytes); the last piece ends with the final chunk,
// which is shorter than a full one (possibly empty). So a piece's sealed size
// follows from its plaintext size and back, and a reader that knows where a
// piece ends can check its length before it decrypts anything.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "services/encryption/Cobblestone.h"

namespace VEncryptor::detail {

enum class ContainerKind : unsigned char {
    kBuffer = 0x01,
    kFile = 0x02,
    kStream = 0x03,
};

class ContainerStream {
public:
    static constexpr std::size_t kPreambleSize = 4;
    // Preamble, salt and commitment: what comes before the first chunk.
    static constexpr std::size_t kHeaderSize = kPreambleSize + Cobblestone::kHeaderSize;
    static constexpr std::size_t kChunkSize = Cobblestone::kChunkSize;
    static constexpr std::size_t kSealedChunkSize = Cobblestone::kSealedChunkSize;
    static constexpr std::size_t kTagSize = Cobblestone::kTagSize;
    static constexpr std::size_t kMaxContextTail = 4;

    // Null when `keyLength` is not 32 or the algorithms are not available.
    static std::unique_ptr<ContainerStream> Create(const unsigned char* key, std::size_t keyLength);

    ContainerStream(const ContainerStream&) = delete;
    ContainerStream& operator=(const ContainerStream&) = delete;
    ~ContainerStream();

    // The sealed size of a piece of `size` plaintext bytes; false when it is
    // not a piece (a piece that is not the last must hold whole chunks) or
    // does not fit a size_t.
    static bool SealedSize(std::size_t size, bool last, std::size_t* sealed);
    // The plaintext size of a piece of `sealed` bytes; false when no piece
    // has that size.
    static bool PlaintextSize(std::size_t sealed, bool last, std::size_t* size);
    // The plaintext size of a whole container of kind 01 of `size` bytes;
    // false when no such container has that size.
    static bool BufferPlaintextSize(std::size_t size, std::size_t* plain);
    // Opens a whole container of kind 01 of `size` bytes (BufferPlaintextSize
    // true) into `out`: false as BeginOpen and Open, `out` then wiped.
    bool OpenBuffer(const unsigned char* in, std::size_t size, unsigned char* out);
    // True when the first 4 bytes at `p` are the preamble of `kind`.
    static bool IsPreamble(const unsigned char* p, ContainerKind kind);

    // Starts a message of `kind` with a fresh random salt and writes its
    // header (kHeaderSize bytes) to `header`. `contextTail` is at most
    // kMaxContextTail bytes.
    bool BeginSeal(ContainerKind kind, ByteView contextTail, unsigned char* header);
    // The same with the caller's salt (Cobblestone::kSaltSize bytes): for
    // known-answer tests only; a salt must never be used twice.
    bool BeginSealWithSalt(ContainerKind kind, ByteView contextTail, const unsigned char* salt,
                           unsigned char* header);
    // Seals one piece into `out` (SealedSize(size, last) bytes).
    bool Seal(const unsigned char* in, std::size_t size, bool last, unsigned char* out);

    // Starts opening a message of `kind` from its header (kHeaderSize bytes):
    // false for another kind, another key or context tail, or a changed salt
    // or commitment.
    bool BeginOpen(ContainerKind kind, ByteView contextTail, const unsigned char* header);
    // Opens one piece of `size` sealed bytes into `out` (PlaintextSize(size,
    // last) bytes). False for a piece of a size no piece has, a failed tag, a
    // final chunk where none may be or none where one must be; `out` is then
    // wiped and the message is over (later calls fail until the next Begin).
    bool Open(const unsigned char* in, std::size_t size, bool last, unsigned char* out);

    // True once the last piece has been sealed or opened.
    bool IsComplete() const noexcept { return cobblestone_->IsComplete(); }

private:
    explicit ContainerStream(std::unique_ptr<Cobblestone> cobblestone) : cobblestone_(std::move(cobblestone)) {}

    // Writes the preamble of `kind` followed by `contextTail` to context_.
    bool SetContext(ContainerKind kind, ByteView contextTail);
    ByteView Context() const { return ByteView(context_, contextSize_); }

    std::unique_ptr<Cobblestone> cobblestone_;
    unsigned char context_[kPreambleSize + kMaxContextTail] = {};
    std::size_t contextSize_ = 0;
};

}  // namespace VEncryptor::detail
