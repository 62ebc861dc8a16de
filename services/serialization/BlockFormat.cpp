/*
 * Supplies the out-of-line parts of the block-stream encoding: type names for error texts, the
 * stream header, GUID encoding that does not depend on the host, and the messages thrown for bad
 * arguments, memory shortfalls and unexpected reads.
 */
#include "services/serialization/BlockFormat.h"

#include <bit>
#include <cstring>
#include <utility>

#include "services/VSerialization.h"

namespace VSerialization {

namespace detail {

const char* TypeName(std::uint16_t type) noexcept {
    switch (type) {
        case kBeginBlock: return "begin-block";
        case kEndBlock: return "end-block";
        case kGuid: return "GUID";
        case kUInt32: return "unsigned 32-bit integer";
        case kInt32: return "signed 32-bit integer";
        case kUInt64: return "unsigned 64-bit integer";
        case kString: return "narrow string";
        case kBytes: return "raw bytes";
        // Type numbers outside 1 to 8 land here, so any 16-bit type read from a stream still gets
        // a name.
        default: return "value of unknown type";
    }
}

// Layout: bytes 0 to 3 are the magic, 4 to 7 the version (1) and 8 to 15 zero; `p` must have
// kStreamHeaderSize (16) bytes.
void PutStreamHeader(unsigned char* p) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = kMagic[i];
    PutU32(p + 4, kVersion);
    PutU64(p + 8, 0);
}

// A GUID in memory is its encoding on a little-endian host: Data1, Data2 and
// Data3 little-endian, then Data4, with no padding.
static_assert(sizeof(::GUID) == 16);
// On a little-endian host the struct's bytes already are the encoding, so a plain copy is enough;
// the size assertion rules out padding.
constexpr bool kGuidInMemoryOrder = std::endian::native == std::endian::little;

// Example: Data1 0x01020304 is written as 04 03 02 01 by either path.
void PutGuid(unsigned char* p, const ::GUID& guid) noexcept {
    if constexpr (kGuidInMemoryOrder) {
        std::memcpy(p, &guid, 16);
        return;
    }
    PutU32(p, guid.Data1);
    PutU16(p + 4, guid.Data2);
    PutU16(p + 6, guid.Data3);
    for (int i = 0; i < 8; ++i) p[8 + i] = guid.Data4[i];
}

::GUID GetGuid(const unsigned char* p) noexcept {
    ::GUID guid{};
    if constexpr (kGuidInMemoryOrder) {
        std::memcpy(&guid, p, 16);
        return guid;
    }
    guid.Data1 = GetU32(p);
    guid.Data2 = GetU16(p + 4);
    guid.Data3 = GetU16(p + 6);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = p[8 + i];
    return guid;
}

void ThrowInvalidArgument(const char* what) {
    VBase::Message message(VBase::MESSAGE_DOMAIN_WIN32_API, BLOCK_STREAM_ERROR_INVALID_PARAMETER,
                           "Block stream: %1.");
    message << VBase::UTF8ToWideChar(what).str();
    throw message;
}

// `bytes` is the extra amount asked for and fills %1 in decimal; `refused` only picks the wording.
void ThrowNotEnoughMemory(std::uint64_t bytes, bool refused) {
    VBase::Message message(VBase::MESSAGE_DOMAIN_WIN32_API, BLOCK_STREAM_ERROR_NOT_ENOUGH_MEMORY,
                           refused ? "Block stream: the memory contract refused %1 more bytes."
                                   : "Block stream: %1 more bytes of memory are not available.");
    message << std::to_wstring(bytes);
    throw message;
}

}  // namespace detail

// The inserts fill %1 with the expected name, %2 with the decimal offset and %3 with the found
// name, in the order of the << chain.
ReadStreamException::ReadStreamException(std::string expected, std::string found, std::uint64_t offset)
    : VBase::Message(VBase::MESSAGE_DOMAIN_UNKNOWN, -1, "Block stream: expected %1 at offset %2, found %3."),
      expected_(std::move(expected)),
      found_(std::move(found)),
      offset_(offset) {
    *this << VBase::UTF8ToWideChar(expected_.c_str()).str() << std::to_wstring(offset_)
          << VBase::UTF8ToWideChar(found_.c_str()).str();
}

}  // namespace VSerialization
