// Known answers for the byte encoding of block streams.

#include <gtest/gtest.h>

#include "StreamTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace vtkm_test;

// Compares whole streams as one hex string, so a mismatch shows every differing byte in the
// failure message.
std::string HexOf(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

// The first 16 bytes are the stream header; then the string value's 8-byte header carries type 7
// and the length 0x13, that is 19, in its second four bytes.
TEST(BlockStreamFormat, TagStreamIsPinned) {
    WriteStreamPtr w = NewMemoryWriter();
    w->WriteString("VLTN_ENCRYPT_VER_10");
    const Bytes bytes = ContentsOf(*w);
    EXPECT_EQ(HexOf(bytes),
              "89424c4b0100000000000000000000000700000013000000564c544e5f454e43525950545f5645525f3130");
    // The first string's characters start at byte 24.
    ASSERT_GE(bytes.size(), 43u);
    // 16 header bytes plus the 8-byte value header put the characters at 24, and 24 + 19 = 43 is
    // where they end.
    EXPECT_EQ(std::string(bytes.begin() + 24, bytes.begin() + 43), "VLTN_ENCRYPT_VER_10");
}

TEST(BlockStreamFormat, EmptyStreamIsTheHeaderAlone) {
    WriteStreamPtr w = NewMemoryWriter();
    // Every case below starts with these same 16 bytes.
    EXPECT_EQ(HexOf(ContentsOf(*w)), "89424c4b010000000000000000000000");
}

// One value of each type, byte for byte: type, zero, length, little-endian
// payload; the GUID in its memory order.
TEST(BlockStreamFormat, EveryValueTypeIsPinned) {
    // The name labels failures; write puts exactly one value on an empty stream; valueHex is what
    // must follow the header.
    struct Case {
        const char* name;
        void (*write)(VSerialization::WriteBlockStream&);
        const char* valueHex;
    };
    const Case cases[] = {
        {"begin-block", [](auto& w) { w.BeginBlock(0x1234); }, "01000000020000003412"},
        {"end-block",
         [](auto& w) {
             // An end-block is type 2 with a zero length, so it adds only its 8-byte header after
             // the 10-byte begin-block.
             w.BeginBlock(10);
             w.EndBlock();
         },
         "01000000020000000a000200000000000000"},
        {"GUID", [](auto& w) { w.WriteGUID(kSampleGuid); },
         "030000001000000033221100554477668899aabbccddeeff"},
        {"u32", [](auto& w) { w.WriteUInt32(0x01020304u); }, "040000000400000004030201"},
        {"i32", [](auto& w) { w.WriteInt32(-2); }, "0500000004000000feffffff"},
        {"u64", [](auto& w) { w.WriteUInt64(0x0102030405060708ull); }, "06000000080000000807060504030201"},
        {"string", [](auto& w) { w.WriteString("ab"); }, "07000000020000006162"},
        {"empty string", [](auto& w) { w.WriteString(""); }, "0700000000000000"},
        {"raw bytes",
         [](auto& w) {
             const unsigned char b[] = {0xde, 0xad, 0x00};
             w.WriteBytes(b, 3);
         },
         "0800000003000000dead00"},
        {"no raw bytes", [](auto& w) { w.WriteBytes(nullptr, 0); }, "0800000000000000"},
    };
    for (const Case& c : cases) {
        WriteStreamPtr w = NewMemoryWriter();
        c.write(*w);
        EXPECT_EQ(HexOf(ContentsOf(*w)), std::string("89424c4b010000000000000000000000") + c.valueHex) << c.name;
    }
}

// ContentsOf gives a snapshot: a later UInt32 adds 12 bytes (8 of header, 4 of payload) and leaves
// the earlier bytes as they were.
TEST(BlockStreamFormat, ContentsAreACopyAndWritingGoesOn) {
    WriteStreamPtr w = NewMemoryWriter();
    w->WriteUInt32(1);
    const Bytes first = ContentsOf(*w);
    w->WriteUInt32(2);
    const Bytes second = ContentsOf(*w);
    EXPECT_EQ(first.size() + 12, second.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
}

}  // namespace
