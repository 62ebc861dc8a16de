#pragma once

// Helpers for the block-stream tests: owning holders for streams, a builder of
// hand-made stream bytes, and the ways of handing bytes to a reader.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/VDataType.h"
#include "services/VSerialization.h"

namespace vtkm_test {

struct WriteStreamReleaser {
    void operator()(VSerialization::WriteBlockStream* s) const { s->Release(); }
};
struct ReadStreamReleaser {
    void operator()(VSerialization::ReadBlockStream* s) const { s->Release(); }
};
using WriteStreamPtr = std::unique_ptr<VSerialization::WriteBlockStream, WriteStreamReleaser>;
using ReadStreamPtr = std::unique_ptr<VSerialization::ReadBlockStream, ReadStreamReleaser>;
using Bytes = std::vector<unsigned char>;

inline WriteStreamPtr NewMemoryWriter(VBase::MemoryContract* contract = nullptr) {
    return WriteStreamPtr(VSerialization::CreateSafeWriteBlockStream(contract, 1));
}

inline Bytes ContentsOf(VSerialization::WriteBlockStream& stream) {
    std::unique_ptr<VDataType::Binary> contents(stream.GetContents());
    if (!contents) throw std::runtime_error("no contents");
    return Bytes(contents->GetData(), contents->GetData() + contents->GetSize());
}

// Hand-made stream bytes, for inputs that no writer produces.
class StreamBytes {
public:
    StreamBytes& Header() {
        Raw({0x89, 0x42, 0x4C, 0x4B, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        return *this;
    }
    StreamBytes& Raw(const Bytes& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A value header with the given fields and then `payload`.
    StreamBytes& Value(std::uint16_t type, std::uint32_t length, const Bytes& payload, std::uint16_t reserved = 0) {
        Raw({static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8),
             static_cast<unsigned char>(reserved), static_cast<unsigned char>(reserved >> 8),
             static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
             static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)});
        return Raw(payload);
    }
    StreamBytes& Value(std::uint16_t type, const Bytes& payload) {
        return Value(type, static_cast<std::uint32_t>(payload.size()), payload);
    }
    const Bytes& Get() const { return bytes_; }

private:
    Bytes bytes_;
};

inline VDataType::Binary* NewBinary(const Bytes& bytes) {
    return VDataType::CreateBinary(bytes.data(), bytes.size(), nullptr);
}

inline ReadStreamPtr ReaderOverBinary(const Bytes& bytes) {
    return ReadStreamPtr(VSerialization::ConvertBinary2ReadBlockStream(NewBinary(bytes), nullptr));
}

// A reader over the bytes cut at the given offsets (ascending, duplicates
// make empty pieces).
inline ReadStreamPtr ReaderOverPieces(const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    VDataType::BinaryCollection* collection = VDataType::CreateBinaryCollection();
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        collection->Append(VDataType::CreateBinary(bytes.data() + from, cut - from, nullptr));
        from = cut;
    }
    collection->Append(VDataType::CreateBinary(bytes.data() + from, bytes.size() - from, nullptr));
    return ReadStreamPtr(VSerialization::ConvertBinaryCollection2ReadBlockStream(collection, nullptr));
}

// Cuts every `step` bytes, starting at `first`, plus an empty piece at the
// start and the end.
inline std::vector<std::size_t> EveryNth(std::size_t size, std::size_t step, std::size_t first = 0) {
    std::vector<std::size_t> cuts{0};
    for (std::size_t at = first == 0 ? step : first; at < size; at += step) cuts.push_back(at);
    cuts.push_back(size);
    return cuts;
}

// Runs `f` and expects it to throw ReadStreamException; returns it.
template <class F>
VSerialization::ReadStreamException ExpectReadStreamException(F&& f) {
    try {
        f();
    } catch (const VSerialization::ReadStreamException& e) {
        return e;
    } catch (const VBase::Message& m) {
        ADD_FAILURE() << "another message was thrown: " << VBase::WideCharToUTF8(m.ToString().c_str()).str();
        return VSerialization::ReadStreamException("", "", 0);
    }
    ADD_FAILURE() << "nothing was thrown";
    return VSerialization::ReadStreamException("", "", 0);
}

// ---------------------------------------------------------------------------
// Sample streams that hold every kind of value, written by WriteXxx and
// checked by ReadXxx (which throws what the stream throws).

inline const ::GUID kSampleGuid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

inline Bytes Pattern(std::size_t size, unsigned seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
    return out;
}

// Small (a few hundred bytes): every value type with its edge values, nested
// and empty blocks, empty strings and raw bytes.
inline void WriteSmallSample(VSerialization::WriteBlockStream& w) {
    const Bytes bytes = Pattern(32, 1);
    w.WriteString("VLTN_ENCRYPT_VER_10");
    w.BeginBlock(1);
    w.BeginBlock(2);
    w.WriteUInt32(0);
    w.WriteUInt32(0xFFFFFFFFu);
    w.EndBlock();
    w.WriteGUID(kSampleGuid);
    w.WriteUInt64(0);
    w.WriteUInt64(UINT64_MAX);
    w.WriteUInt64(0x0102030405060708ull);
    w.WriteInt32(INT32_MIN);
    w.WriteInt32(-1);
    w.WriteInt32(INT32_MAX);
    w.WriteString("");
    w.WriteString("text with \xC3\xA9 in UTF-8");
    w.WriteBytes(nullptr, 0);
    w.WriteBytes(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    w.BeginBlock(0xFFFF);
    w.EndBlock();
    w.EndBlock();
    w.WriteUInt32(7);
}

inline void ReadSmallSample(VSerialization::ReadBlockStream& r) {
    EXPECT_EQ(r.ReadString().str(), "VLTN_ENCRYPT_VER_10");
    EXPECT_EQ(r.BeginBlock(), 1);
    EXPECT_EQ(r.BeginBlock(), 2);
    EXPECT_EQ(r.ReadUInt32(), 0u);
    EXPECT_EQ(r.ReadUInt32(), 0xFFFFFFFFu);
    r.EndBlock();
    EXPECT_EQ(r.ReadGUID(), kSampleGuid);
    EXPECT_EQ(r.ReadUInt64(), 0u);
    EXPECT_EQ(r.ReadUInt64(), UINT64_MAX);
    EXPECT_EQ(r.ReadUInt64(), 0x0102030405060708ull);
    EXPECT_EQ(r.ReadInt32(), INT32_MIN);
    EXPECT_EQ(r.ReadInt32(), -1);
    EXPECT_EQ(r.ReadInt32(), INT32_MAX);
    EXPECT_EQ(r.ReadString().str(), "");
    EXPECT_EQ(r.ReadString().str(), "text with \xC3\xA9 in UTF-8");
    r.ReadBytes(nullptr, 0);
    Bytes bytes(32);
    r.ReadBytes(bytes.data(), 32);
    EXPECT_EQ(bytes, Pattern(32, 1));
    EXPECT_EQ(r.BeginBlock(), 0xFFFF);
    r.EndBlock();
    r.EndBlock();
    EXPECT_EQ(r.ReadUInt32(), 7u);
    EXPECT_EQ(r.BytesRemaining(), 0);
}

// Reads the small sample skipping block 1 whole with EndBlock.
inline void ReadSmallSampleSkipping(VSerialization::ReadBlockStream& r) {
    EXPECT_EQ(r.ReadString().str(), "VLTN_ENCRYPT_VER_10");
    EXPECT_EQ(r.BeginBlock(), 1);
    r.EndBlock();
    EXPECT_EQ(r.ReadUInt32(), 7u);
}

// Large: values longer than any internal buffer, so that they cross buffer
// refills, and a large value that a reader skips with EndBlock.
inline constexpr std::size_t kLargeString = 70000;
inline constexpr std::size_t kLargeBytes = (1u << 20) + 1;

inline void WriteLargeSample(VSerialization::WriteBlockStream& w) {
    const Bytes text = Pattern(kLargeString, 2);
    std::string s(text.begin(), text.end());
    for (char& c : s) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    const Bytes big = Pattern(kLargeBytes, 3);
    w.WriteString(s.c_str());
    for (std::uint32_t i = 0; i < 1000; ++i) w.WriteUInt32(i);
    w.WriteBytes(big.data(), static_cast<std::uint32_t>(big.size()));
    w.BeginBlock(5);
    w.WriteBytes(big.data(), static_cast<std::uint32_t>(big.size()));
    w.WriteString(s.c_str());
    w.EndBlock();
    w.WriteUInt64(42);
}

inline void ReadLargeSample(VSerialization::ReadBlockStream& r) {
    const Bytes text = Pattern(kLargeString, 2);
    std::string s(text.begin(), text.end());
    for (char& c : s) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    EXPECT_EQ(r.ReadString().str(), s);
    for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(r.ReadUInt32(), i);
    Bytes big(kLargeBytes);
    r.ReadBytes(big.data(), static_cast<std::uint32_t>(big.size()));
    EXPECT_EQ(big, Pattern(kLargeBytes, 3));
    EXPECT_EQ(r.BeginBlock(), 5);
    r.EndBlock();
    EXPECT_EQ(r.ReadUInt64(), 42u);
    EXPECT_EQ(r.BytesRemaining(), 0);
}

inline Bytes SampleBytes(void (*write)(VSerialization::WriteBlockStream&)) {
    WriteStreamPtr w = NewMemoryWriter();
    write(*w);
    return ContentsOf(*w);
}

}  // namespace vtkm_test
