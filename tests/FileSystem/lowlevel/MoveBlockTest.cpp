// Moving a block inside a stream, against a memory model of the same move.

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "FileSystem/LowLevelFile.h"
#include "LowLevelSupport.h"
#include "TestSupport.h"
#include "platform/Error.h"

namespace {

using namespace vtkm_test;
namespace F = VFileSystem::File;

struct MoveCase {
    std::size_t fileSize;
    std::int32_t start;
    std::int32_t destination;
    std::int32_t length;  // 0: to the end of the file
    std::size_t bufferSize;
};

void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << "file " << c.fileSize << ", " << c.length << " bytes from " << c.start << " to " << c.destination
        << ", buffer " << c.bufferSize;
}

// What a memory move of the block does to the file's bytes; a block moved
// past the end extends the file, with zero bytes in any gap.
std::string Model(std::string file, const MoveCase& c, std::int64_t* end) {
    std::int64_t length = c.length == 0 ? static_cast<std::int64_t>(file.size()) - c.start : c.length;
    if (c.start == c.destination || length <= 0) {
        *end = c.start;
        return file;
    }
    const std::string block = file.substr(c.start, length);
    if (c.destination + length > static_cast<std::int64_t>(file.size())) file.resize(c.destination + length, '\0');
    file.replace(c.destination, length, block);
    *end = c.destination + length;
    return file;
}

void CheckMove(const MoveCase& c) {
    TempDir dir;
    const std::string data = PatternBytes(c.fileSize, static_cast<unsigned>(c.fileSize + c.start));
    WriteFile(dir / "f", data);
    std::int64_t end = 0;
    const std::string expected = Model(data, c, &end);
    {
        Stream stream(F::OpenStream(Wide(dir / "f").c_str(), F::OpenReadUpdate));
        BinaryPtr buffer = MakeBuffer(c.bufferSize);
        F::SetPosition(stream.get(), c.start);
        F::MoveBlock(stream.get(), buffer.get(), c.destination, c.length);
        EXPECT_EQ(F::GetPosition(stream.get()), end);
    }
    const std::string actual = ReadFile(dir / "f");
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected) << "bytes differ";
}

const MoveCase kMoveCases[] = {
    // A 10-byte block through a 4-byte buffer, two bytes towards the end.
    {16, 0, 2, 10, 4},
    {16, 2, 0, 10, 4},
    // Shorter than the buffer, overlapping and not, both ways.
    {32, 4, 6, 3, 8},
    {32, 6, 4, 3, 8},
    {32, 0, 20, 3, 8},
    {32, 20, 0, 3, 8},
    // Longer than the buffer: whole chunks and a rest, overlapping and not.
    {64, 5, 9, 23, 4},
    {64, 9, 5, 23, 4},
    {64, 0, 40, 24, 8},
    {64, 40, 0, 24, 8},
    {64, 10, 11, 40, 7},
    {64, 11, 10, 40, 7},
    // Exactly one buffer, and exact multiples of it.
    {64, 3, 20, 8, 8},
    {64, 20, 3, 16, 8},
    // Up to the end (length 0), with and without growing the file.
    {40, 30, 10, 0, 4},
    {40, 10, 30, 0, 4},
    {40, 10, 38, 0, 3},
    // Past the end: the file grows, with a gap of zeros.
    {20, 2, 30, 5, 2},
    // Nothing to move.
    {20, 7, 7, 5, 4},
    {20, 20, 3, 0, 4},
    {0, 0, 5, 0, 4},
};

class LowLevelMoveBlockTableTest : public testing::TestWithParam<MoveCase> {};

TEST_P(LowLevelMoveBlockTableTest, MatchesAMemoryMove) { CheckMove(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, LowLevelMoveBlockTableTest, testing::ValuesIn(kMoveCases));

TEST(LowLevelMoveBlockTest, RandomMovesMatchAMemoryMove) {
    std::mt19937 rng(20261212);
    for (int i = 0; i < 300; ++i) {
        MoveCase c;
        c.fileSize = std::uniform_int_distribution<std::size_t>(1, 120)(rng);
        c.start = std::uniform_int_distribution<std::int32_t>(0, static_cast<std::int32_t>(c.fileSize))(rng);
        const auto left = static_cast<std::int32_t>(c.fileSize) - c.start;
        c.length = std::uniform_int_distribution<std::int32_t>(0, left)(rng);
        c.destination = std::uniform_int_distribution<std::int32_t>(0, static_cast<std::int32_t>(c.fileSize) + 10)(rng);
        c.bufferSize = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
        SCOPED_TRACE(testing::PrintToString(c));
        CheckMove(c);
        if (HasFailure()) break;
    }
}

// Refusals leave the file exactly as it was.
TEST(LowLevelMoveBlockTest, RefusedMovesChangeNothing) {
    TempDir dir;
    const std::string data = PatternBytes(50, 3);
    WriteFile(dir / "f", data);
    const std::wstring path = Wide(dir / "f");
    BinaryPtr buffer = MakeBuffer(8);
    BinaryPtr empty = MakeBuffer(0);
    auto text = [](std::int32_t length, std::int32_t from, std::int32_t to) {
        return L"VFileSystem::File::MoveBlock: Cannot move " + std::to_wstring(length) + L" bytes from " +
               std::to_wstring(from) + L" to " + std::to_wstring(to) + L".";
    };
    struct Case {
        std::uint32_t mode;
        VDataType::Binary* buffer;
        std::int32_t start, destination, length;
        std::uint32_t code;
        std::wstring text;
    } cases[] = {
        {F::OpenReadUpdate, empty.get(), 0, 5, 10, platform::kErrorInvalidParameter,
         L"VFileSystem::File::MoveBlock: Invalid buffer."},
        {F::OpenReadUpdate, nullptr, 0, 5, 10, platform::kErrorInvalidParameter,
         L"VFileSystem::File::MoveBlock: Invalid buffer."},
        {F::OpenReadUpdate, buffer.get(), 0, -1, 10, platform::kErrorInvalidParameter, text(10, 0, -1)},
        {F::OpenReadUpdate, buffer.get(), 0, 5, -3, platform::kErrorInvalidParameter, text(-3, 0, 5)},
        {F::OpenReadUpdate, buffer.get(), 45, 0, 6, platform::kErrorHandleEof, text(6, 45, 0)},
        {F::OpenReadUpdate, buffer.get(), 0, INT_MAX - 5, 10, platform::kErrorArithmeticOverflow,
         text(10, 0, INT_MAX - 5)},
        {F::OpenAppendUpdate, buffer.get(), 0, 5, 10, platform::kErrorNotSupported, text(10, 0, 5)},
        // A read-only stream fails at its first write, before any byte moved.
        {F::OpenRead, buffer.get(), 0, 5, 10, platform::kErrorInvalidHandle, L"VFileSystem::File::Write: Failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        {
            Stream stream(F::OpenStream(path.c_str(), c.mode));
            F::SetPosition(stream.get(), c.start);
            ExpectFailure([&] { F::MoveBlock(stream.get(), c.buffer, c.destination, c.length); }, c.code, c.text);
        }
        EXPECT_TRUE(ReadFile(dir / "f") == data);
    }
    ExpectFailure([&] { F::MoveBlock(nullptr, buffer.get(), 5, 10); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::GetPosition: ::ftello failed.");
}

// Output still in the stream's buffer belongs to the file that is moved in.
TEST(LowLevelMoveBlockTest, SeesWhatTheStreamHasBuffered) {
    TempDir dir;
    WriteFile(dir / "f", "");
    Stream stream(F::OpenStream(Wide(dir / "f").c_str(), F::OpenWriteUpdate));
    F::Write(stream.get(), "abcdef");
    F::SetPosition(stream.get(), 2);
    BinaryPtr buffer = MakeBuffer(3);
    F::MoveBlock(stream.get(), buffer.get(), 0, 0);
    stream.Close();
    EXPECT_EQ(ReadFile(dir / "f"), "cdefef");
}

}  // namespace
