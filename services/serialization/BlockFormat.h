#pragma once

// The byte encoding of block streams, shared by the writers and the reader.
// The layout is described in services/VSerialization.h and docs/formats.md.

#include <cstddef>
#include <cstdint>
#include <string>

#include "services/VBase.h"

namespace VSerialization::detail {

inline constexpr std::size_t kStreamHeaderSize = 16;
inline constexpr std::size_t kValueHeaderSize = 8;
inline constexpr unsigned char kMagic[4] = {0x89, 0x42, 0x4C, 0x4B};
inline constexpr std::uint32_t kVersion = 1;

enum ValueType : std::uint16_t {
    kBeginBlock = 1,
    kEndBlock = 2,
    kGuid = 3,
    kUInt32 = 4,
    kInt32 = 5,
    kUInt64 = 6,
    kString = 7,
    kBytes = 8,
};

// The payload length a type must have, or -1 when any length is allowed
// (strings and raw bytes) or the type is unknown.
constexpr std::int64_t FixedLength(std::uint16_t type) noexcept {
    switch (type) {
        case kBeginBlock: return 2;
        case kEndBlock: return 0;
        case kGuid: return 16;
        case kUInt32:
        case kInt32: return 4;
        case kUInt64: return 8;
        default: return -1;
    }
}

constexpr bool IsKnownType(std::uint16_t type) noexcept { return type >= kBeginBlock && type <= kBytes; }

// How values are named in ReadStreamException texts.
const char* TypeName(std::uint16_t type) noexcept;

inline void PutU16(unsigned char* p, std::uint16_t v) noexcept {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutU32(unsigned char* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutU64(unsigned char* p, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint16_t GetU16(const unsigned char* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32(const unsigned char* p) noexcept {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint64_t GetU64(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The 16-byte stream header.
void PutStreamHeader(unsigned char* p) noexcept;
inline void PutValueHeader(unsigned char* p, std::uint16_t type, std::uint32_t length) noexcept {
    PutU16(p, type);
    PutU16(p + 2, 0);
    PutU32(p + 4, length);
}

// A GUID's 16 bytes in its little-endian memory order, whatever the host.
void PutGuid(unsigned char* p, const ::GUID& guid) noexcept;
::GUID GetGuid(const unsigned char* p) noexcept;

// The VBase::Message thrown for an invalid argument or a refused allocation
// (see VSerialization.h for the ids).
[[noreturn]] void ThrowInvalidArgument(const char* what);
// `refused`: the memory contract said no (else the heap did).
[[noreturn]] void ThrowNotEnoughMemory(std::uint64_t bytes, bool refused);

}  // namespace VSerialization::detail
