#pragma once

// What the two write streams share: typed values become (type, payload)
// pairs, and the block nesting is kept. The streams differ only in where the
// encoded bytes go.

#include <cstdint>
#include <cstring>
#include <limits>

#include "services/VSerialization.h"
#include "services/serialization/BlockFormat.h"

namespace VSerialization::detail {

inline constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

inline void CheckVersion(std::uint16_t version) {
    if (version != BLOCK_STREAM_VERSION) ThrowInvalidArgument("only format version 1 can be written");
}

class WriteStreamBase : public WriteBlockStream {
public:
    void WriteGUID(const ::GUID& value) override {
        unsigned char payload[16];
        PutGuid(payload, value);
        PutValue(kGuid, payload, sizeof payload);
    }
    void WriteUInt64(std::uint64_t value) override {
        unsigned char payload[8];
        PutU64(payload, value);
        PutValue(kUInt64, payload, sizeof payload);
    }
    void WriteUInt32(std::uint32_t value) override {
        unsigned char payload[4];
        PutU32(payload, value);
        PutValue(kUInt32, payload, sizeof payload);
    }
    void WriteInt32(std::int32_t value) override {
        unsigned char payload[4];
        PutU32(payload, static_cast<std::uint32_t>(value));
        PutValue(kInt32, payload, sizeof payload);
    }
    void WriteString(const char* text) override {
        if (text == nullptr) ThrowInvalidArgument("a null string cannot be written");
        const std::size_t length = std::strlen(text);
        if (length > kMaxU32) ThrowInvalidArgument("a string longer than 4294967295 bytes cannot be written");
        PutValue(kString, text, static_cast<std::uint32_t>(length));
    }
    void WriteBytes(const void* data, std::uint32_t count) override {
        if (data == nullptr && count != 0) ThrowInvalidArgument("null data cannot be written as raw bytes");
        PutValue(kBytes, data, count);
    }
    void BeginBlock(std::uint16_t type) override {
        unsigned char payload[2];
        PutU16(payload, type);
        PutValue(kBeginBlock, payload, sizeof payload);
        ++openBlocks_;
    }
    void EndBlock() override {
        if (openBlocks_ == 0) ThrowInvalidArgument("end-block without an open block");
        PutValue(kEndBlock, nullptr, 0);
        --openBlocks_;
    }

protected:
    // Appends the value header and `length` bytes of `payload`, all or
    // nothing (as far as the destination allows, see the file stream).
    virtual void PutValue(std::uint16_t type, const void* payload, std::uint32_t length) = 0;

private:
    std::uint64_t openBlocks_ = 0;
};

}  // namespace VSerialization::detail
