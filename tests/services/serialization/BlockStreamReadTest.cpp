// Reading block streams: every check of the reader, truncated and damaged
// streams, end-block skipping, the failure operation and the count of bytes
// not yet consumed.

#include <gtest/gtest.h>

#include <cctype>

#include "StreamTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace vtkm_test;
using VSerialization::ReadBlockStream;
using VSerialization::ReadStreamException;
using VSerialization::WriteBlockStream;

// The little-endian payload of a UInt32 value of 1.
const Bytes kU32 = {1, 0, 0, 0};

// ---------------------------------------------------------------------------
// Malformed streams. Each case reads until the last operation, which must
// throw ReadStreamException naming what was expected and found, at the offset.

struct BadStream {
    // Names the case in test names and failures.
    const char* name;
    // The whole input, header included, fed to the reader.
    Bytes bytes;
    // The reads up to and including the one that must throw.
    void (*read)(ReadBlockStream&);
    // The byte offset the exception must report, counted from the start of the input.
    std::uint64_t offset;
    const char* expected;  // a part of GetExpected()
    const char* found;     // a part of GetFound()
};

// Copies a valid 16-byte header and overwrites one byte, so each header case damages exactly one
// field: index 3 for the magic, 4 for the version, 15 for the reserved bytes.
Bytes HeaderWith(std::size_t index, unsigned char value) {
    Bytes header = StreamBytes().Header().Get();
    header[index] = value;
    return header;
}

// Offsets follow the value sizes: 16 for the first value after the header, then +10 for a
// begin-block (8 + 2), +12 for a UInt32 and +8 for an end-block.
std::vector<BadStream> BadStreams() {
    // Reused by every case whose failing operation is a plain UInt32 read.
    auto u32 = [](ReadBlockStream& r) { r.ReadUInt32(); };
    const Bytes header = StreamBytes().Header().Get();
    return {
        {"no bytes", {}, u32, 0, "block-stream header", "0 bytes"},
        {"header cut short", Bytes(header.begin(), header.end() - 1), u32, 0, "block-stream header", "15 bytes"},
        {"wrong magic", HeaderWith(3, 0x4C), u32, 0, "block-stream header", "other bytes than the block-stream magic"},
        {"version 2", HeaderWith(4, 2), u32, 0, "block-stream header", "another format version"},
        {"reserved header bytes", HeaderWith(15, 1), u32, 0, "block-stream header", "non-zero reserved bytes"},
        {"wrong type", StreamBytes().Header().Value(4, kU32).Get(), [](ReadBlockStream& r) { r.ReadInt32(); }, 16,
         "signed 32-bit integer", "unsigned 32-bit integer"},
        {"string read as raw bytes", StreamBytes().Header().Value(7, {'a', 'b'}).Get(),
         [](ReadBlockStream& r) {
             // A 2-byte buffer matches the string's length, so only the type differs.
             unsigned char b[2];
             r.ReadBytes(b, 2);
         },
         16, "raw bytes of 2 bytes", "narrow string of 2 bytes"},
        {"u32 of 8 bytes", StreamBytes().Header().Value(4, Bytes(8)).Get(), u32, 16, "unsigned 32-bit integer",
         "payload of 8 bytes instead of 4 bytes"},
        {"GUID of 15 bytes", StreamBytes().Header().Value(3, Bytes(15)).Get(), [](ReadBlockStream& r) { r.ReadGUID(); },
         16, "GUID", "payload of 15 bytes instead of 16 bytes"},
        {"u64 of 4 bytes", StreamBytes().Header().Value(6, Bytes(4)).Get(),
         [](ReadBlockStream& r) { r.ReadUInt64(); }, 16, "unsigned 64-bit", "instead of 8 bytes"},
        {"begin-block of 4 bytes", StreamBytes().Header().Value(1, Bytes(4)).Get(),
         [](ReadBlockStream& r) { r.BeginBlock(); }, 16, "begin-block", "instead of 2 bytes"},
        {"end-block with a payload", StreamBytes().Header().Value(1, {1, 0}).Value(2, {0}).Get(),
         [](ReadBlockStream& r) {
             // The end-block after the 10-byte begin-block sits at 16 + 10 = 26 and carries one
             // payload byte.
             r.BeginBlock();
             r.EndBlock();
         },
         26, "end-block", "payload of 1 byte instead of 0 bytes"},
        {"raw bytes longer than asked", StreamBytes().Header().Value(8, Bytes(5)).Get(),
         [](ReadBlockStream& r) {
             // The asked length must equal the value's length; a 5-byte value is not read as a
             // 4-byte prefix.
             unsigned char b[4];
             r.ReadBytes(b, 4);
         },
         16, "raw bytes of 4 bytes", "raw bytes of 5 bytes"},
        {"raw bytes shorter than asked", StreamBytes().Header().Value(8, Bytes(5)).Get(),
         [](ReadBlockStream& r) {
             // Nor is a 6-byte read partly filled from a 5-byte value.
             unsigned char b[6];
             r.ReadBytes(b, 6);
         },
         16, "raw bytes of 6 bytes", "raw bytes of 5 bytes"},
        {"string past the end", StreamBytes().Header().Value(7, 100, {'a', 'b', 'c'}).Get(),
         [](ReadBlockStream& r) { r.ReadString(); }, 16, "narrow string", "running past the end (3 bytes left)"},
        // Must be refused before 4 GiB are allocated for it.
        {"string claiming 4 GiB", StreamBytes().Header().Value(7, 0xFFFFFFFFu, {'a'}).Get(),
         [](ReadBlockStream& r) { r.ReadString(); }, 16, "narrow string", "running past the end"},
        {"raw bytes past the end", StreamBytes().Header().Value(8, 4, {1, 2}).Get(),
         [](ReadBlockStream& r) {
             // The value claims 4 bytes with only 2 after its header.
             unsigned char b[4];
             r.ReadBytes(b, 4);
         },
         16, "raw bytes", "running past the end (2 bytes left)"},
        {"past the last value", StreamBytes().Header().Value(4, kU32).Get(),
         [](ReadBlockStream& r) {
             // The second read starts at 16 + 12 = 28, where the input ends.
             r.ReadUInt32();
             r.ReadUInt32();
         },
         28, "unsigned 32-bit integer", "the end of the stream"},
        {"value header cut short", StreamBytes().Header().Raw({4, 0, 0, 0, 4}).Get(), u32, 16,
         "unsigned 32-bit integer", "value header cut short after 5 bytes"},
        {"end-block with no open block", StreamBytes().Header().Value(4, kU32).Get(),
         [](ReadBlockStream& r) { r.EndBlock(); }, 16, "end-block", "no open block"},
        {"one end-block too many", StreamBytes().Header().Value(1, {1, 0}).Value(2, {}).Value(2, {}).Get(),
         [](ReadBlockStream& r) {
             // The third end-block is looked for at 16 + 10 + 8 = 34.
             r.BeginBlock();
             r.EndBlock();
             r.EndBlock();
         },
         34, "end-block", "no open block"},
        {"unknown type 9", StreamBytes().Header().Value(9, {}).Get(), u32, 16, "unsigned 32-bit", "unknown type 9"},
        {"type 0", StreamBytes().Header().Value(0, {}).Get(), u32, 16, "unsigned 32-bit", "unknown type 0"},
        {"reserved value bits", StreamBytes().Header().Value(4, 4, kU32, 0x0100).Get(), u32, 16, "unsigned 32-bit",
         "non-zero reserved bits"},
        {"block without its end", StreamBytes().Header().Value(1, {1, 0}).Value(4, kU32).Get(),
         [](ReadBlockStream& r) {
             // Skipping from 26 passes the 12-byte UInt32 and reaches the end at 38 without
             // finding the end-block.
             r.BeginBlock();
             r.EndBlock();
         },
         38, "end-block", "the end of the stream"},
        {"unknown type in a skipped block", StreamBytes().Header().Value(1, {1, 0}).Value(9, {}).Value(2, {}).Get(),
         [](ReadBlockStream& r) {
             // The skip stops at the unknown type at 26 and reports it under the end-block being
             // sought.
             r.BeginBlock();
             r.EndBlock();
         },
         26, "end-block", "unknown type 9"},
        {"skipped value past the end", StreamBytes().Header().Value(1, {1, 0}).Value(8, 50, Bytes(10)).Get(),
         [](ReadBlockStream& r) {
             // A skipped value is still checked against the bytes left: 50 claimed, 10 present.
             r.BeginBlock();
             r.EndBlock();
         },
         26, "end-block", "raw bytes of 50 bytes running past the end"},
        {"nested block without the outer end",
         StreamBytes().Header().Value(1, {1, 0}).Value(1, {2, 0}).Value(4, kU32).Value(2, {}).Get(),
         [](ReadBlockStream& r) {
             // 26 + 10 for the inner begin-block, + 12 for the UInt32, + 8 for the inner end-block
             // gives 56, where the outer end-block is missing.
             r.BeginBlock();
             r.EndBlock();
         },
         56, "end-block", "the end of the stream"},
        {"end-block read as a value", StreamBytes().Header().Value(1, {1, 0}).Value(2, {}).Get(),
         [](ReadBlockStream& r) {
             // A UInt32 read never consumes an end-block, so a block cannot be left by reading
             // values.
             r.BeginBlock();
             r.ReadUInt32();
         },
         26, "unsigned 32-bit integer", "end-block"},
        {"begin-block read as a value", StreamBytes().Header().Value(1, {1, 0}).Get(), u32, 16,
         "unsigned 32-bit integer", "begin-block"},
    };
}

void PrintTo(const BadStream& c, std::ostream* os) { *os << c.name; }

class MalformedStream : public ::testing::TestWithParam<BadStream> {};

TEST_P(MalformedStream, ThrowsReadStreamException) {
    const BadStream& c = GetParam();
    // Over one Binary, and over one-byte pieces.
    for (int pieces = 0; pieces < 2; ++pieces) {
        ReadStreamPtr r = pieces ? ReaderOverPieces(c.bytes, EveryNth(c.bytes.size(), 1)) : ReaderOverBinary(c.bytes);
        // The whole input counts as not consumed before any read, so it bounds what the failed
        // stream may report.
        const std::int64_t remainingBefore = static_cast<std::int64_t>(c.bytes.size());
        // The offset must match exactly, while expected and found need only contain the given
        // parts.
        const ReadStreamException e = ExpectReadStreamException([&] { c.read(*r); });
        EXPECT_EQ(e.GetOffset(), c.offset);
        EXPECT_NE(e.GetExpected().find(c.expected), std::string::npos) << e.GetExpected();
        EXPECT_NE(e.GetFound().find(c.found), std::string::npos) << e.GetFound();
        // The exception's text must carry both the offset and the found part, so the message alone
        // locates the damage.
        const std::string text = VBase::WideCharToUTF8(e.GetText().c_str()).str();
        EXPECT_NE(text.find("offset " + std::to_string(c.offset)), std::string::npos) << text;
        EXPECT_NE(text.find(e.GetFound()), std::string::npos) << text;
        // The stream is failed now; what it reports as left is what the
        // operations that succeeded left.
        ExpectReadStreamException([&] { r->ReadUInt32(); });
        EXPECT_LE(r->BytesRemaining(), remainingBefore);
        EXPECT_GE(r->BytesRemaining(), 0);
    }
}

// Test names may hold only letters, digits and underscores, so "u32 of 8 bytes" becomes
// "u32_of_8_bytes".
INSTANTIATE_TEST_SUITE_P(Cases, MalformedStream, ::testing::ValuesIn(BadStreams()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// Every value type read as every other type throws, naming both.
TEST(ReadBlockStream, EveryWrongTypeIsRefused) {
    // name serves both as what a wrong read expects and as what it finds.
    struct Kind {
        const char* name;
        void (*write)(WriteBlockStream&);
        void (*read)(ReadBlockStream&);
    };
    const Kind kinds[] = {
        {"GUID", [](WriteBlockStream& w) { w.WriteGUID(kSampleGuid); }, [](ReadBlockStream& r) { r.ReadGUID(); }},
        {"unsigned 64-bit integer", [](WriteBlockStream& w) { w.WriteUInt64(1); },
         [](ReadBlockStream& r) { r.ReadUInt64(); }},
        {"unsigned 32-bit integer", [](WriteBlockStream& w) { w.WriteUInt32(1); },
         [](ReadBlockStream& r) { r.ReadUInt32(); }},
        {"signed 32-bit integer", [](WriteBlockStream& w) { w.WriteInt32(1); },
         [](ReadBlockStream& r) { r.ReadInt32(); }},
        {"narrow string", [](WriteBlockStream& w) { w.WriteString("abcd"); },
         [](ReadBlockStream& r) { r.ReadString(); }},
        {"raw bytes",
         [](WriteBlockStream& w) {
             // Four bytes, as the string "abcd" has, so the string and raw-bytes pair differ only
             // in type.
             const unsigned char b[4] = {};
             w.WriteBytes(b, 4);
         },
         [](ReadBlockStream& r) {
             unsigned char b[4];
             r.ReadBytes(b, 4);
         }},
        {"begin-block", [](WriteBlockStream& w) { w.BeginBlock(1); }, [](ReadBlockStream& r) { r.BeginBlock(); }},
    };
    // Seven kinds give 49 pairs: the 7 matching ones must read, the other 42 must throw at offset
    // 16, the first value.
    for (const Kind& written : kinds) {
        const Bytes bytes = SampleBytes(written.write);
        for (const Kind& asked : kinds) {
            ReadStreamPtr r = ReaderOverBinary(bytes);
            // Entries are compared by address, since each kind appears once.
            if (&written == &asked) {
                EXPECT_NO_THROW(asked.read(*r)) << written.name;
                continue;
            }
            const ReadStreamException e = ExpectReadStreamException([&] { asked.read(*r); });
            EXPECT_EQ(e.GetOffset(), 16u);
            EXPECT_NE(e.GetExpected().find(asked.name), std::string::npos)
                << asked.name << " / " << e.GetExpected();
            EXPECT_NE(e.GetFound().find(written.name), std::string::npos) << written.name << " / " << e.GetFound();
        }
    }
}

// ---------------------------------------------------------------------------
// Truncated and damaged streams.

TEST(ReadBlockStream, TruncatedAtEveryLengthFailsCleanly) {
    const Bytes full = SampleBytes(WriteSmallSample);
    // Every length short of the full stream; the full one is read afterwards.
    for (std::size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        ReadStreamPtr whole = ReaderOverBinary(cut);
        // The reported offset never lies past the bytes there are.
        EXPECT_LE(ExpectReadStreamException([&] { ReadSmallSample(*whole); }).GetOffset(), length);
        // Split in the middle, and read with the block skipped, so the skip meets the cut too.
        ReadStreamPtr pieces = ReaderOverPieces(cut, {length / 2});
        ExpectReadStreamException([&] { ReadSmallSampleSkipping(*pieces); });
        EXPECT_GE(pieces->BytesRemaining(), 0);
    }
    ReadStreamPtr r = ReaderOverBinary(full);
    ReadSmallSampleSkipping(*r);
    EXPECT_EQ(r->BytesRemaining(), 0);
}

// The reads of ReadSmallSample without looking at the values.
void ConsumeSmallSample(ReadBlockStream& r) {
    r.ReadString();
    r.BeginBlock();
    r.BeginBlock();
    r.ReadUInt32();
    r.ReadUInt32();
    r.EndBlock();
    r.ReadGUID();
    for (int i = 0; i < 3; ++i) r.ReadUInt64();
    for (int i = 0; i < 3; ++i) r.ReadInt32();
    r.ReadString();
    r.ReadString();
    // A zero-length raw-bytes read with a null buffer is allowed; only a null buffer with a
    // non-zero length is refused, as ThrowingReadFailsTheStream shows.
    r.ReadBytes(nullptr, 0);
    unsigned char b[32];
    r.ReadBytes(b, 32);
    r.BeginBlock();
    r.EndBlock();
    r.EndBlock();
    r.ReadUInt32();
}

// Reads the tag, enters the outer block and ends it at once, so EndBlock skips everything inside
// before the last UInt32.
void ConsumeSmallSampleSkipping(ReadBlockStream& r) {
    r.ReadString();
    r.BeginBlock();
    r.EndBlock();
    r.ReadUInt32();
}

// Any damaged byte either reads as other values or throws ReadStreamException;
// never anything else, and never a length believed beyond the data.
TEST(ReadBlockStream, DamagedBytesNeverEscapeTheChecks) {
    const Bytes full = SampleBytes(WriteSmallSample);
    for (std::size_t at = 0; at < full.size(); ++at) {
        // Three masks per byte: the lowest bit, the highest bit, and all bits.
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            Bytes damaged = full;
            damaged[at] ^= flip;
            for (auto read : {&ConsumeSmallSample, &ConsumeSmallSampleSkipping}) {
                ReadStreamPtr r = ReaderOverBinary(damaged);
                // Damage may also decode as other valid values, so reading through without an
                // exception is not a failure.
                try {
                    read(*r);
                } catch (const ReadStreamException& e) {
                    // An offset past the end of the input would mean the reader moved beyond the
                    // data it has.
                    EXPECT_LE(e.GetOffset(), full.size()) << "byte " << at;
                } catch (...) {
                    ADD_FAILURE() << "byte " << at << " flipped by " << int(flip) << ": not a ReadStreamException";
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// End-block skipping.

TEST(ReadBlockStream, EndBlockSkipsUnreadValuesAndNestedBlocks) {
    // Block 10 holds a UInt32, a string, block 11 with blocks 12 and 13 nested in it, and an
    // Int32; the UInt64 after it shows where skipping stopped.
    const Bytes bytes = SampleBytes([](WriteBlockStream& w) {
        w.BeginBlock(10);
        w.WriteUInt32(1);
        w.WriteString("not read");
        w.BeginBlock(11);
        w.WriteGUID(kSampleGuid);
        w.BeginBlock(12);
        w.WriteUInt64(3);
        w.EndBlock();
        w.BeginBlock(13);
        w.EndBlock();
        w.EndBlock();
        w.WriteInt32(-4);
        w.EndBlock();
        w.WriteUInt64(99);
    });
    // Read nothing of the block.
    {
        ReadStreamPtr r = ReaderOverBinary(bytes);
        EXPECT_EQ(r->BeginBlock(), 10);
        // Skips the whole block, nested ones included, straight after its begin-block.
        r->EndBlock();
        EXPECT_EQ(r->ReadUInt64(), 99u);
    }
    // Read one value, then skip the rest, nested blocks included.
    {
        ReadStreamPtr r = ReaderOverBinary(bytes);
        EXPECT_EQ(r->BeginBlock(), 10);
        EXPECT_EQ(r->ReadUInt32(), 1u);
        r->EndBlock();
        EXPECT_EQ(r->ReadUInt64(), 99u);
    }
    // Enter the nested block, leave it half read, then the outer one.
    {
        // Five-byte pieces make the skips cross piece boundaries.
        ReadStreamPtr r = ReaderOverPieces(bytes, EveryNth(bytes.size(), 5));
        EXPECT_EQ(r->BeginBlock(), 10);
        EXPECT_EQ(r->ReadUInt32(), 1u);
        EXPECT_EQ(r->ReadString().str(), "not read");
        EXPECT_EQ(r->BeginBlock(), 11);
        EXPECT_EQ(r->ReadGUID(), kSampleGuid);
        // Leaves block 11 with blocks 12 and 13 unread inside it; the Int32 that follows proves
        // the skip stopped at 11's own end.
        r->EndBlock();
        EXPECT_EQ(r->ReadInt32(), -4);
        r->EndBlock();
        EXPECT_EQ(r->ReadUInt64(), 99u);
        EXPECT_EQ(r->BytesRemaining(), 0);
        // All blocks are closed now, so another end-block has no block to end.
        ExpectReadStreamException([&] { r->EndBlock(); });
    }
}

// A reader of an older layout reads a block that a newer writer extended.
TEST(ReadBlockStream, ReaderToleratesFieldsAddedLater) {
    // The older layout knows two UInt32 values in block 2; the string and block 7 stand for fields
    // a later writer added.
    const Bytes bytes = SampleBytes([](WriteBlockStream& w) {
        w.BeginBlock(2);
        w.WriteUInt32(1048576);
        w.WriteUInt32(3);
        w.WriteString("a field added later");
        w.BeginBlock(7);
        w.WriteBytes("xyz", 3);
        w.EndBlock();
        w.EndBlock();
        w.WriteUInt32(5);
    });
    ReadStreamPtr r = ReaderOverBinary(bytes);
    EXPECT_EQ(r->BeginBlock(), 2);
    EXPECT_EQ(r->ReadUInt32(), 1048576u);
    EXPECT_EQ(r->ReadUInt32(), 3u);
    // Skips the added string and the nested block 7 with its bytes.
    r->EndBlock();
    EXPECT_EQ(r->ReadUInt32(), 5u);
}

// ---------------------------------------------------------------------------
// The failure operation and failed streams.

TEST(ReadBlockStream, FailMakesEveryLaterReadThrow) {
    // Once without reading, and once after the tag string, so Fail is checked both at the start
    // and mid-stream.
    const Bytes bytes = SampleBytes(WriteSmallSample);
    for (bool readFirst : {false, true}) {
        ReadStreamPtr r = ReaderOverBinary(bytes);
        if (readFirst) {
            EXPECT_EQ(r->ReadString().str(), "VLTN_ENCRYPT_VER_10");
        }
        // Fail must not change the count of bytes not consumed.
        const std::int64_t remaining = r->BytesRemaining();
        r->Fail();
        // A second Fail is allowed and changes nothing the checks below see.
        r->Fail();
        unsigned char b[4];
        const std::vector<void (*)(ReadBlockStream&)> reads = {
            [](ReadBlockStream& s) { s.ReadGUID(); },     [](ReadBlockStream& s) { s.ReadUInt64(); },
            [](ReadBlockStream& s) { s.ReadUInt32(); },   [](ReadBlockStream& s) { s.ReadInt32(); },
            [](ReadBlockStream& s) { s.ReadString(); },   [](ReadBlockStream& s) { s.BeginBlock(); },
            [](ReadBlockStream& s) { s.EndBlock(); },     [](ReadBlockStream& s) { s.ReadBytes(nullptr, 0); },
        };
        for (auto read : reads) {
            // Every kind of read, EndBlock and a zero-length ReadBytes included, names the failed
            // stream as what it found.
            EXPECT_EQ(ExpectReadStreamException([&] { read(*r); }).GetFound(), "a stream that has failed");
        }
        // A ReadBytes with a real buffer throws as well.
        ExpectReadStreamException([&] { r->ReadBytes(b, 4); });
        EXPECT_EQ(r->BytesRemaining(), remaining);
    }
}

// A read that threw leaves the stream failed, so a half-read value is never
// taken for the next one, and counts as not read.
TEST(ReadBlockStream, ThrowingReadFailsTheStream) {
    const Bytes bytes = SampleBytes([](WriteBlockStream& w) {
        w.WriteUInt32(1);
        w.WriteUInt32(2);
    });
    ReadStreamPtr r = ReaderOverBinary(bytes);
    EXPECT_EQ(r->ReadUInt32(), 1u);
    const std::int64_t remaining = r->BytesRemaining();
    // Two UInt32 values make 16 + 12 + 12 = 40 bytes; after the first, 12 remain.
    EXPECT_EQ(remaining, 12);
    ExpectReadStreamException([&] { r->ReadInt32(); });
    // The refused Int32 read consumed nothing, so the count stays at 12.
    EXPECT_EQ(r->BytesRemaining(), remaining);
    // From then on even the right type is refused.
    EXPECT_EQ(ExpectReadStreamException([&] { r->ReadUInt32(); }).GetFound(), "a stream that has failed");

    // A null buffer is refused as an invalid argument, and fails the stream too.
    ReadStreamPtr s = ReaderOverBinary(SampleBytes([](WriteBlockStream& w) { w.WriteBytes("ab", 2); }));
    try {
        // A null buffer with length 2 is an argument error, not a malformed stream.
        s->ReadBytes(nullptr, 2);
        ADD_FAILURE() << "a null buffer was accepted";
    } catch (const ReadStreamException&) {
        ADD_FAILURE() << "a read exception instead of an invalid argument";
    } catch (const VBase::Message& m) {
        EXPECT_EQ(m.GetID(), VSerialization::BLOCK_STREAM_ERROR_INVALID_PARAMETER);
    }
    // The argument error failed the stream too, so a proper buffer no longer helps.
    ExpectReadStreamException([&] {
        unsigned char b[2];
        s->ReadBytes(b, 2);
    });
}

// ---------------------------------------------------------------------------
// Bytes not yet consumed.

TEST(ReadBlockStream, BytesRemainingIsExact) {
    const Bytes bytes = SampleBytes([](WriteBlockStream& w) {
        w.WriteString("tag");
        w.WriteUInt64(1);
    });
    // The cut at 20 falls inside the string's 8-byte value header, which runs from 16 to 24.
    ReadStreamPtr r = ReaderOverPieces(bytes, {20});
    EXPECT_EQ(r->BytesRemaining(), static_cast<std::int64_t>(bytes.size()));  // the header counts
    r->ReadString();
    // The header (16) and the string value (8 + 3) are consumed out of 43 bytes: 43 − 27 = 16, the
    // UInt64 value.
    EXPECT_EQ(r->BytesRemaining(), 16);
    r->ReadUInt64();
    EXPECT_EQ(r->BytesRemaining(), 0);
}

// The key store finds its timestamp by the bytes left after the records: the
// raw-bytes value and the end-block, or the end-block alone.
TEST(ReadBlockStream, BytesRemainingTellsWhetherATimestampFollows) {
    for (bool withTimestamp : {true, false}) {
        WriteStreamPtr w = NewMemoryWriter();
        w->BeginBlock(10);
        w->WriteInt32(0);
        const Bytes timestamp = Pattern(16, 5);
        if (withTimestamp) w->WriteBytes(timestamp.data(), 16);
        w->EndBlock();
        ReadStreamPtr r = ReaderOverBinary(ContentsOf(*w));
        EXPECT_EQ(r->BeginBlock(), 10);
        EXPECT_EQ(r->ReadInt32(), 0);
        // After the count, 8 + 16 for the timestamp value and 8 for the end-block remain, 32 in
        // all, or 8 when no timestamp was written.
        EXPECT_EQ(r->BytesRemaining(), withTimestamp ? 8 + 16 + 8 : 8);
        if (withTimestamp) {
            Bytes read(16);
            r->ReadBytes(read.data(), 16);
            EXPECT_EQ(read, timestamp);
        }
        r->EndBlock();
        EXPECT_EQ(r->BytesRemaining(), 0);
    }
}

}  // namespace
