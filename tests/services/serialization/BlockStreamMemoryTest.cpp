// Block streams in memory: round trips over a Binary and over a collection of
// pieces, the memory contract, and the writer's refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "StreamTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace vtkm_test;
using VSerialization::ReadBlockStream;
using VSerialization::WriteBlockStream;

// ---------------------------------------------------------------------------
// Round trips.

struct Transport {
    // Names the transport in test names and failure output.
    const char* name;
    // Builds a reader over the given stream bytes, either from one Binary or from a collection of
    // pieces.
    ReadStreamPtr (*open)(const Bytes&);
};

// The first one, one-byte pieces, is too slow for the large sample.
const Transport kTransports[] = {
    {"OneBytePieces", [](const Bytes& b) { return ReaderOverPieces(b, EveryNth(b.size(), 1)); }},
    {"Binary", [](const Bytes& b) { return ReaderOverBinary(b); }},
    // Cuts that fall inside value headers and payloads alike.
    {"SevenBytePieces", [](const Bytes& b) { return ReaderOverPieces(b, EveryNth(b.size(), 7, 3)); }},
    {"OddLargePieces", [](const Bytes& b) { return ReaderOverPieces(b, EveryNth(b.size(), 65521, 20)); }},
};

// Lets gtest print a Transport by its name instead of its raw bytes.
void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class MemoryRoundTrip : public ::testing::TestWithParam<Transport> {};

// The small sample goes through every transport, one-byte pieces included.
TEST_P(MemoryRoundTrip, SmallSample) {
    ReadStreamPtr r = GetParam().open(SampleBytes(WriteSmallSample));
    ASSERT_TRUE(r);
    ReadSmallSample(*r);
}

INSTANTIATE_TEST_SUITE_P(Transports, MemoryRoundTrip, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

class LargeMemoryRoundTrip : public ::testing::TestWithParam<Transport> {};

TEST_P(LargeMemoryRoundTrip, LargeSample) {
    ReadStreamPtr r = GetParam().open(SampleBytes(WriteLargeSample));
    ASSERT_TRUE(r);
    ReadLargeSample(*r);
}

// Starting at kTransports + 1 leaves out OneBytePieces for the large sample.
INSTANTIATE_TEST_SUITE_P(Transports, LargeMemoryRoundTrip,
                         ::testing::ValuesIn(kTransports + 1, std::end(kTransports)),
                         [](const auto& info) { return std::string(info.param.name); });

// Two pieces cut at every offset, plus empty pieces around the cut.
TEST(MemoryRoundTripCuts, EveryCutPosition) {
    const Bytes bytes = SampleBytes(WriteSmallSample);
    // The cut runs from 0 to size inclusive, so an empty first piece and an empty last piece are
    // both tried.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ReadStreamPtr two = ReaderOverPieces(bytes, {cut});
        ReadSmallSample(*two);
        // Three cuts at one offset leave two empty pieces between the halves.
        ReadStreamPtr withEmpty = ReaderOverPieces(bytes, {cut, cut, cut});
        ReadSmallSample(*withEmpty);
    }
}

// A key-store-sized stream: 100 000 records of GUID, length and 32 key bytes.
TEST(MemoryRoundTripCuts, HundredThousandRecords) {
    constexpr std::int32_t kCount = 100000;
    WriteStreamPtr w = NewMemoryWriter();
    w->BeginBlock(10);
    w->WriteInt32(kCount);
    Bytes key = Pattern(32, 9);
    for (std::int32_t i = 0; i < kCount; ++i) {
        ::GUID id = kSampleGuid;
        // Data1 and the first key byte carry the index, so the reader can tell the records apart
        // and check their order.
        id.Data1 = static_cast<std::uint32_t>(i);
        key[0] = static_cast<unsigned char>(i);
        w->WriteGUID(id);
        w->WriteInt32(32);
        w->WriteBytes(key.data(), 32);
    }
    w->EndBlock();
    const Bytes bytes = ContentsOf(*w);
    // 16 header + 10 begin-block (8 + 2) + 12 count + 100000 × (24 GUID + 12 length + 40 key) + 8
    // end-block = 7,600,046 bytes.
    EXPECT_EQ(bytes.size(), 16u + 10 + 12 + kCount * (24u + 12 + 40) + 8);

    ReadStreamPtr r = ReaderOverBinary(bytes);
    ASSERT_EQ(r->BeginBlock(), 10);
    ASSERT_EQ(r->ReadInt32(), kCount);
    Bytes read(32);
    for (std::int32_t i = 0; i < kCount; ++i) {
        // ASSERT stops at the first wrong record instead of reporting thousands of failures.
        ASSERT_EQ(r->ReadGUID().Data1, static_cast<std::uint32_t>(i));
        ASSERT_EQ(r->ReadInt32(), 32);
        r->ReadBytes(read.data(), 32);
        ASSERT_EQ(read[0], static_cast<unsigned char>(i));
    }
    r->EndBlock();
    EXPECT_EQ(r->BytesRemaining(), 0);
}

// ---------------------------------------------------------------------------
// The memory contract.

// Grants requests while the committed total stays within a budget.
class BudgetContract : public VBase::MemoryContract {
public:
    explicit BudgetContract(std::uint64_t budget) : budget_(budget) {}
    // Grants when committed plus still-pending plus the new request fits the budget; a refusal
    // also drops whatever was pending. E.g. budget 28 with 16 committed: Request(12) returns 0, a
    // second Request(12) returns 1.
    int Request(std::uint32_t bytes) override {
        ++requests;
        if (committed + pending_ + bytes > budget_) {
            ++refusals;
            pending_ = 0;
            return 1;
        }
        pending_ += bytes;
        return 0;
    }
    // Moves granted bytes from pending to committed; the min keeps pending from wrapping below
    // zero when a commit exceeds it, after the expectation has already flagged that.
    void Commit(std::uint32_t bytes) override {
        EXPECT_LE(bytes, pending_) << "commit without a granted request";
        pending_ -= std::min<std::uint64_t>(bytes, pending_);
        committed += bytes;
    }
    // Lifts the budget so a stream that was refused can be shown to go on writing.
    void Raise(std::uint64_t budget) { budget_ = budget; }

    std::uint64_t committed = 0;
    int requests = 0;
    int refusals = 0;

private:
    std::uint64_t budget_;
    std::uint64_t pending_ = 0;
};

// Matches the not-enough-memory refusal: that ID in the Win32 API domain; the right ID in another
// domain does not count.
bool IsNotEnoughMemory(const VBase::Message& m) {
    return m.GetDomain() == VBase::MESSAGE_DOMAIN_WIN32_API &&
           m.GetID() == VSerialization::BLOCK_STREAM_ERROR_NOT_ENOUGH_MEMORY;
}

TEST(MemoryContract, RefusingTheHeaderGivesNoStream) {
    // 15 is one byte short of the 16-byte header, so the factory cannot start the stream and
    // returns null with nothing committed.
    BudgetContract contract(15);
    EXPECT_EQ(VSerialization::CreateSafeWriteBlockStream(&contract, 1), nullptr);
    EXPECT_EQ(contract.committed, 0u);
    EXPECT_GE(contract.refusals, 1);
}

// A contract that grants exactly what is asked is never overrun, and a
// refused write leaves the stream as it was and usable.
TEST(MemoryContract, RefusedWriteLeavesTheStreamIntact) {
    // Room for the header and exactly one UInt32 value: 16 + 12 = 28.
    BudgetContract contract(16 + 12);
    WriteStreamPtr w = NewMemoryWriter(&contract);
    ASSERT_TRUE(w);
    w->WriteUInt32(1);  // fits exactly: the stream asks again for just what it needs
    const Bytes before = ContentsOf(*w);
    try {
        w->WriteUInt32(2);
        FAIL() << "the contract's refusal was not honoured";
    } catch (const VBase::Message& m) {
        EXPECT_TRUE(IsNotEnoughMemory(m)) << VBase::WideCharToUTF8(m.ToString().c_str()).str();
    }
    // The refused value left no partial bytes behind.
    EXPECT_EQ(ContentsOf(*w), before);
    EXPECT_LE(contract.committed, 28u);

    // With the budget raised the same stream takes value 3, and the reader sees 1 then 3, never
    // the refused 2.
    contract.Raise(1 << 20);
    w->WriteUInt32(3);
    ReadStreamPtr r = ReaderOverBinary(ContentsOf(*w));
    EXPECT_EQ(r->ReadUInt32(), 1u);
    EXPECT_EQ(r->ReadUInt32(), 3u);
    EXPECT_EQ(r->BytesRemaining(), 0);
}

// Every byte the stream holds was committed, never more than the budget, and
// the values written before the refusal are all there.
TEST(MemoryContract, BudgetIsNeverExceeded) {
    // Each round writes a 12-byte UInt32 value and a 58-byte raw value until the contract refuses.
    for (std::uint64_t budget : {100ull, 1000ull, 4096ull, 100000ull}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        BudgetContract contract(budget);
        WriteStreamPtr w = NewMemoryWriter(&contract);
        ASSERT_TRUE(w);
        std::uint32_t written = 0;
        const Bytes payload = Pattern(50, 4);
        try {
            for (;; ++written) {
                w->WriteUInt32(written);
                w->WriteBytes(payload.data(), 50);
            }
        } catch (const VBase::Message& m) {
            EXPECT_TRUE(IsNotEnoughMemory(m));
        }
        EXPECT_LE(contract.committed, budget);
        const Bytes bytes = ContentsOf(*w);
        // The stream's bytes never outnumber the committed bytes.
        EXPECT_LE(bytes.size(), contract.committed);
        ReadStreamPtr r = ReaderOverBinary(bytes);
        Bytes read(50);
        // Every pair written before the refusal reads back in order.
        for (std::uint32_t i = 0; i < written; ++i) {
            ASSERT_EQ(r->ReadUInt32(), i);
            r->ReadBytes(read.data(), 50);
        }
        // A refused raw-bytes value may follow its integer: at most 12 bytes.
        EXPECT_LE(r->BytesRemaining(), 12);
    }
}

// An unlimited budget: 100000 UInt64 values of 16 bytes each need at least 16 + 1,600,000
// committed bytes, yet fewer than 40 requests may be made for them.
TEST(MemoryContract, GrowthIsGeometric) {
    BudgetContract contract(std::numeric_limits<std::uint64_t>::max());
    WriteStreamPtr w = NewMemoryWriter(&contract);
    for (int i = 0; i < 100000; ++i) w->WriteUInt64(static_cast<std::uint64_t>(i));
    EXPECT_EQ(contract.refusals, 0);
    EXPECT_LT(contract.requests, 40);
    EXPECT_GE(contract.committed, 16u + 100000u * 16);
}

// ---------------------------------------------------------------------------
// The writer's refusals: each throws an invalid-argument message and writes
// nothing.

TEST(WriteBlockStream, InvalidArgumentsWriteNothing) {
    // setup brings the stream to the state where refused must throw; both take the stream by
    // reference.
    struct Case {
        const char* name;
        void (*setup)(WriteBlockStream&);
        void (*refused)(WriteBlockStream&);
    };
    const Case cases[] = {
        {"null string", [](WriteBlockStream&) {}, [](WriteBlockStream& w) { w.WriteString(nullptr); }},
        {"null raw bytes", [](WriteBlockStream&) {}, [](WriteBlockStream& w) { w.WriteBytes(nullptr, 3); }},
        {"end-block without a block", [](WriteBlockStream&) {}, [](WriteBlockStream& w) { w.EndBlock(); }},
        {"one end-block too many",
         [](WriteBlockStream& w) {
             w.BeginBlock(1);
             w.EndBlock();
         },
         [](WriteBlockStream& w) { w.EndBlock(); }},
    };
    for (const Case& c : cases) {
        WriteStreamPtr w = NewMemoryWriter();
        // A value written first makes the snapshot non-empty, so a refused call that truncated or
        // appended would show.
        w->WriteUInt32(5);
        c.setup(*w);
        const Bytes before = ContentsOf(*w);
        try {
            c.refused(*w);
            ADD_FAILURE() << c.name << ": nothing was thrown";
        } catch (const VBase::Message& m) {
            EXPECT_EQ(m.GetDomain(), VBase::MESSAGE_DOMAIN_WIN32_API) << c.name;
            EXPECT_EQ(m.GetID(), VSerialization::BLOCK_STREAM_ERROR_INVALID_PARAMETER) << c.name;
        }
        EXPECT_EQ(ContentsOf(*w), before) << c.name;
    }
}

TEST(WriteBlockStream, FactoriesRefuseBadArguments) {
    // The read-exception handler comes first, so a ReadStreamException is reported as the wrong
    // kind even if it would also match the Message handler.
    auto expectInvalid = [](auto&& f, const char* name) {
        try {
            f();
            ADD_FAILURE() << name << ": nothing was thrown";
        } catch (const VSerialization::ReadStreamException&) {
            ADD_FAILURE() << name << ": a read exception instead of an invalid argument";
        } catch (const VBase::Message& m) {
            EXPECT_EQ(m.GetID(), VSerialization::BLOCK_STREAM_ERROR_INVALID_PARAMETER) << name;
        }
    };
    // Versions 0 and 2 are refused; the other factory calls shown in these tests pass version 1.
    expectInvalid([] { VSerialization::CreateSafeWriteBlockStream(nullptr, 2); }, "version 2");
    expectInvalid([] { VSerialization::CreateSafeWriteBlockStream(nullptr, 0); }, "version 0");
    expectInvalid([] { VSerialization::ConvertBinary2ReadBlockStream(nullptr, nullptr); }, "null Binary");
    expectInvalid([] { VSerialization::ConvertBinaryCollection2ReadBlockStream(nullptr, nullptr); },
                  "null collection");
}

// A stream over an empty collection, or over pieces that are all empty, has
// no header.
TEST(ReadBlockStream, EmptyCollectionHasNoHeader) {
    // An empty collection reports nothing left, and the first read finds 0 bytes where the header
    // should be, as the no-bytes case does.
    ReadStreamPtr none(
        VSerialization::ConvertBinaryCollection2ReadBlockStream(VDataType::CreateBinaryCollection(), nullptr));
    EXPECT_EQ(none->BytesRemaining(), 0);
    EXPECT_EQ(ExpectReadStreamException([&] { none->ReadUInt32(); }).GetFound(), "0 bytes");

    // Cuts at 0 and 0 over no bytes give only empty pieces; the header check fails at offset 0.
    ReadStreamPtr empties = ReaderOverPieces(Bytes{}, {0, 0});
    EXPECT_EQ(ExpectReadStreamException([&] { empties->BeginBlock(); }).GetOffset(), 0u);
}

// A Binary's current size bounds the stream, not its full size.
TEST(ReadBlockStream, BinaryIsReadAtItsCurrentSize) {
    Bytes bytes = SampleBytes([](WriteBlockStream& w) {
        w.WriteUInt32(1);
        w.WriteUInt32(2);
    });
    VDataType::Binary* binary = NewBinary(bytes);
    // Two UInt32 values make 16 + 12 + 12 = 40 bytes; Shorten(12) leaves 28, the header and the
    // first value, so nothing is left after reading 1.
    binary->Shorten(12);
    ReadStreamPtr r(VSerialization::ConvertBinary2ReadBlockStream(binary, nullptr));
    EXPECT_EQ(r->ReadUInt32(), 1u);
    EXPECT_EQ(r->BytesRemaining(), 0);
    ExpectReadStreamException([&] { r->ReadUInt32(); });
}

}  // namespace
