#pragma once

// The encryptors' payload format: the one place that knows its tag, block
// ids, fixed layout and sizes. Internal to the library; docs/formats.md
// ("Encrypted payloads") has the same diagrams.
//
// Both forms are block streams (services/VSerialization.h) that begin with
// the same 95 bytes, the fixed header:
//
//   0     16      24                     43        53        63        75        87     95
//   +-----+-------+----------------------+---------+---------+---------+---------+------+
//   | BLK | str19 | "VLTN_ENCRYPT_VER_10"| begin 1 | begin 2 | u32 cs  | u32 n   | end  |
//   +-----+-------+----------------------+---------+---------+---------+---------+------+
//    stream  value    the tag              payload   header    (value header + 4 bytes each)
//    header  header
//
// Whole-file form (EncryptFile): cs = 0 and n = 0, then
//
//   95      103
//   | end   | AES container of kind 02 (C3 56 4B 02 ...) to the end of the input
//
// Stream form (EncryptStream): one AES container of kind 03 whose context is
// C3 56 4B 03 followed by cs as u32 big-endian, cut at the plaintext's chunk
// boundaries into n chunk blocks, then the end of the payload block:
//
//   | begin 3 (10) | u64 value (16): L | raw value header (8): L | L bytes | end (8) |   n times
//   | end (8) |
//
// n = max(1, ceil(|P| / cs)) for a plaintext P. Block i holds the sealed
// Cobblestone chunks covering P[i*cs, (i+1)*cs); block 0 also begins with the
// container's header (preamble, salt, commitment: 60 bytes); the last block
// also holds the final chunk (shorter than 16384 plaintext bytes, possibly
// empty). With cs a multiple of 16384, every block but the last holds exactly
// cs / 16384 chunks of 16400 bytes. The count n is under no tag: a reader
// checks it against the blocks, and the container's own rules (sequential
// nonces, a final chunk that ends the message) refuse every other count.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "services/encryption/ContainerStream.h"
#include "services/serialization/BlockFormat.h"

namespace KeyManager::payload {

using VEncryptor::detail::ContainerStream;
using VSerialization::detail::GetU32;
using VSerialization::detail::GetU64;
using VSerialization::detail::kStreamHeaderSize;
using VSerialization::detail::kValueHeaderSize;
using VSerialization::detail::PutU32;
using VSerialization::detail::PutU64;

inline constexpr char kTag[] = "VLTN_ENCRYPT_VER_10";
inline constexpr std::size_t kTagLength = sizeof kTag - 1;
inline constexpr std::uint16_t kPayloadBlock = 1;
inline constexpr std::uint16_t kHeaderBlock = 2;
inline constexpr std::uint16_t kChunkBlock = 3;

// Block-stream framing (services/VSerialization.h).
inline constexpr std::size_t kBeginBlockSize = kValueHeaderSize + 2;
inline constexpr std::size_t kEndBlockSize = kValueHeaderSize;
inline constexpr std::size_t kU32ValueSize = kValueHeaderSize + 4;
inline constexpr std::size_t kU64ValueSize = kValueHeaderSize + 8;

// The fixed header.
inline constexpr std::size_t kTagOffset = kStreamHeaderSize + kValueHeaderSize;                  // 24
inline constexpr std::size_t kTagEnd = kTagOffset + kTagLength;                                  // 43
inline constexpr std::size_t kChunkSizeOffset = kTagEnd + 2 * kBeginBlockSize + kValueHeaderSize;  // 71
inline constexpr std::size_t kChunkCountOffset = kChunkSizeOffset + 4 + kValueHeaderSize;         // 83
inline constexpr std::size_t kHeaderSize = kChunkCountOffset + 4 + kEndBlockSize;                  // 95
static_assert(kHeaderSize == 95);

// Whole-file form: the container begins after the payload block's end.
inline constexpr std::size_t kWholeFileBodyOffset = kHeaderSize + kEndBlockSize;  // 103

// A chunk block's framing around its L bytes.
inline constexpr std::size_t kChunkBlockLead = kBeginBlockSize + kU64ValueSize + kValueHeaderSize;  // 34
inline constexpr std::size_t kChunkBlockTrail = kEndBlockSize;
// Where L stands in that framing (the u64 value's payload).
inline constexpr std::size_t kChunkLengthOffset = kBeginBlockSize + kValueHeaderSize;

// The stream form's chunk sizes: what a writer uses, and what a reader takes.
inline constexpr std::uint32_t kWriteChunkSize = 1048576;
inline constexpr std::uint32_t kMinChunkSize = ContainerStream::kChunkSize;
inline constexpr std::uint32_t kMaxChunkSize = 1048576;

// The most bytes a chunk block of chunk size `cs` may hold (block 0 of a
// one-block message whose plaintext is cs bytes).
constexpr std::uint64_t MaxBlockLength(std::uint32_t cs) {
    return ContainerStream::kHeaderSize + static_cast<std::uint64_t>(cs) / ContainerStream::kChunkSize *
                                              ContainerStream::kSealedChunkSize +
           ContainerStream::kTagSize;
}

constexpr bool IsChunkSize(std::uint32_t cs) {
    return cs >= kMinChunkSize && cs <= kMaxChunkSize && cs % ContainerStream::kChunkSize == 0;
}

// n for a plaintext of `size` bytes.
constexpr std::uint64_t ChunkCount(std::uint64_t size, std::uint32_t cs) {
    return size == 0 ? 1 : (size - 1) / cs + 1;
}

// The context tail of the stream form's container: cs as u32 big-endian.
inline void ContextTail(std::uint32_t cs, unsigned char out[4]) {
    out[0] = static_cast<unsigned char>(cs >> 24);
    out[1] = static_cast<unsigned char>(cs >> 16);
    out[2] = static_cast<unsigned char>(cs >> 8);
    out[3] = static_cast<unsigned char>(cs);
}

// The length of chunk block `index` of `count` for chunk size `cs`, when the
// block holds `plain` plaintext bytes.
inline bool BlockLength(std::uint64_t index, std::uint64_t count, std::size_t plain, std::size_t* length) {
    std::size_t sealed = 0;
    if (!ContainerStream::SealedSize(plain, index + 1 == count, &sealed)) return false;
    *length = sealed + (index == 0 ? ContainerStream::kHeaderSize : 0);
    return true;
}

// Checks the stored length L of chunk block `index` of `count` (cs valid,
// count at least 1) and gives the plaintext bytes it holds. Every block but
// the last holds exactly cs bytes; the last holds 1 to cs bytes, or 0 to cs
// when it is the only one.
inline bool BlockPlaintext(std::uint64_t index, std::uint64_t count, std::uint32_t cs, std::uint64_t length,
                           std::size_t* plain) {
    const std::uint64_t lead = index == 0 ? ContainerStream::kHeaderSize : 0;
    if (length < lead || length > MaxBlockLength(cs)) return false;
    const bool last = index + 1 == count;
    std::size_t size = 0;
    if (!ContainerStream::PlaintextSize(static_cast<std::size_t>(length - lead), last, &size)) return false;
    if (size > cs || (!last && size != cs) || (last && count > 1 && size == 0)) return false;
    *plain = size;
    return true;
}

// What the first bytes of an input are.
enum class HeaderKind {
    kAnotherForm,  // not a block stream, another tag, or other framing
    kWholeFile,    // cs = 0 and n = 0
    kStreamForm,   // anything else (cs and n still to be checked)
};

// Writes the fixed header for `cs` and `n` (kHeaderSize bytes) to `out`.
inline void WriteHeader(std::uint32_t cs, std::uint32_t n, unsigned char* out) {
    static constexpr unsigned char kFraming[kHeaderSize] = {
        0x89, 0x42, 0x4C, 0x4B, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // stream header
        7, 0, 0, 0, kTagLength, 0, 0, 0,                           // narrow string of 19 bytes
        'V', 'L', 'T', 'N', '_', 'E', 'N', 'C', 'R', 'Y', 'P', 'T', '_', 'V', 'E', 'R', '_', '1', '0',
        1, 0, 0, 0, 2, 0, 0, 0, kPayloadBlock, 0,  // begin block 1
        1, 0, 0, 0, 2, 0, 0, 0, kHeaderBlock, 0,   // begin block 2
        4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,        // u32 cs
        4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,        // u32 n
        2, 0, 0, 0, 0, 0, 0, 0,                    // end block
    };
    std::memcpy(out, kFraming, kHeaderSize);
    PutU32(out + kChunkSizeOffset, cs);
    PutU32(out + kChunkCountOffset, n);
}

// Reads the fixed header from the `size` bytes at `in` (fewer than
// kHeaderSize is another form).
inline HeaderKind ReadHeader(const unsigned char* in, std::size_t size, std::uint32_t* cs, std::uint32_t* n) {
    if (size < kHeaderSize) return HeaderKind::kAnotherForm;
    *cs = GetU32(in + kChunkSizeOffset);
    *n = GetU32(in + kChunkCountOffset);
    unsigned char expected[kHeaderSize];
    WriteHeader(*cs, *n, expected);
    if (std::memcmp(in, expected, kHeaderSize) != 0) return HeaderKind::kAnotherForm;
    return *cs == 0 && *n == 0 ? HeaderKind::kWholeFile : HeaderKind::kStreamForm;
}

// The framing of chunk block with L bytes, before them (kChunkBlockLead).
inline void WriteChunkLead(std::uint64_t length, unsigned char* out) {
    static constexpr unsigned char kFraming[kChunkBlockLead] = {
        1, 0, 0, 0, 2, 0, 0, 0, kChunkBlock, 0,  // begin block 3
        6, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // u64 L
        8, 0, 0, 0, 0, 0, 0, 0,                  // raw bytes of L
    };
    std::memcpy(out, kFraming, kChunkBlockLead);
    PutU64(out + kChunkLengthOffset, length);
    PutU32(out + kChunkBlockLead - 4, static_cast<std::uint32_t>(length));
}

// The length L that a chunk block's framing (kChunkBlockLead bytes) states.
inline std::uint64_t ChunkLength(const unsigned char* lead) { return GetU64(lead + kChunkLengthOffset); }

inline constexpr unsigned char kEndBlock[kEndBlockSize] = {2, 0, 0, 0, 0, 0, 0, 0};

}  // namespace KeyManager::payload
