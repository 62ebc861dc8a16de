// Moving a block of bytes inside a stream through a buffer.

#include <string>

#include "FileSystem/LowLevelFile.h"
#include "FileSystem/lowlevel/Failure.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Stream.h"

namespace VFileSystem::File {

using namespace detail;

namespace {

constexpr std::int64_t kLargestPosition = 2147483647;

// A requested move, as the text of its refusal names it.
struct Move {
    std::int64_t start;
    std::int32_t destination;
    std::int32_t length;

    [[noreturn]] void Refuse(std::uint32_t code) const {
        Throw(code, kMoveBlock,
              L": Cannot move " + std::to_wstring(length) + L" bytes from " + std::to_wstring(start) + L" to " +
                  std::to_wstring(destination) + L".");
    }
};

// The length of the block to move (0: nothing to move). Everything that
// could stop the move half-way through is checked here, before the first
// byte moves, so a refused move leaves the file as it was.
std::int64_t CheckedBlockLength(std::FILE* stream, const Move& move) {
    const int descriptor = platform::DescriptorOfStream(stream);
    if (!platform::DrainStream(stream)) ThrowLastError(kFlush, L": ::fflush failed.");
    std::int64_t size = 0;
    if (!platform::GetFileSize(descriptor, &size)) {
        ThrowLastError(kGetSize, ForDescriptor(L": ::GetFileSize failed for #", descriptor));
    }
    std::int64_t blockLength = move.length;
    if (blockLength == 0) {
        blockLength = size - move.start;
        if (blockLength <= 0) return 0;
    } else if (move.start + blockLength > size) {
        move.Refuse(platform::kErrorHandleEof);
    }
    if (move.start + blockLength > kLargestPosition || move.destination + blockLength > kLargestPosition) {
        move.Refuse(platform::kErrorArithmeticOverflow);
    }
    bool appending = false;
    if (!platform::IsAppending(descriptor, &appending)) move.Refuse(platform::GetLastError());
    // Every write of an appending stream lands at the end, wherever the
    // position was set.
    if (appending) move.Refuse(platform::kErrorNotSupported);
    return blockLength;
}

// Moves the checked block chunk by chunk through `buffer`.
void MoveChunks(std::FILE* stream, VDataType::Binary* buffer, const Move& move, std::int64_t blockLength) {
    buffer->RestoreFullSize();
    const auto chunk = static_cast<std::int64_t>(buffer->GetSize());
    const std::int64_t fullChunks = blockLength / chunk;
    const std::int64_t rest = blockLength % chunk;
    const std::int64_t start = move.start;
    const std::int64_t shift = move.destination - start;

    auto moveChunk = [&](std::int64_t from, std::int64_t count) {
        SetPosition(stream, static_cast<std::int32_t>(from));
        const auto wanted = static_cast<std::size_t>(count);
        // Short only when the file was cut while the block was moving.
        if (Read(stream, buffer, wanted) != wanted) move.Refuse(platform::kErrorHandleEof);
        SetPosition(stream, static_cast<std::int32_t>(from + shift));
        Write(stream, buffer->GetData(), wanted);
    };

    // Like memmove: a block that moves towards the end is copied from its last
    // chunk backwards and one that moves towards the start from its first
    // chunk forwards, so no chunk is overwritten before it has been read.
    if (shift > 0) {
        for (std::int64_t k = fullChunks; k-- > 0;) moveChunk(start + rest + k * chunk, chunk);
        if (rest > 0) moveChunk(start, rest);
    } else {
        for (std::int64_t k = 0; k < fullChunks; ++k) moveChunk(start + k * chunk, chunk);
        if (rest > 0) moveChunk(start + fullChunks * chunk, rest);
    }
}

}  // namespace

void MoveBlock(std::FILE* stream, VDataType::Binary* buffer, std::int32_t destination, std::int32_t length) {
    if (!buffer || buffer->GetFullSize() == 0) {
        Throw(platform::kErrorInvalidParameter, kMoveBlock, L": Invalid buffer.");
    }
    const Move move{GetPosition(stream), destination, length};
    if (length < 0 || destination < 0) move.Refuse(platform::kErrorInvalidParameter);
    if (move.start == destination) return;
    const std::int64_t blockLength = CheckedBlockLength(stream, move);
    if (blockLength == 0) return;
    MoveChunks(stream, buffer, move, blockLength);
    SetPosition(stream, static_cast<std::int32_t>(destination + blockLength));
}

}  // namespace VFileSystem::File
