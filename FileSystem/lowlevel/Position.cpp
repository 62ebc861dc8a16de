// Positions of descriptors and streams, held to 32 bits.

#include "FileSystem/LowLevelFile.h"
#include "FileSystem/lowlevel/Failure.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Stream.h"

namespace VFileSystem::File {

using namespace detail;

namespace {

// Positions are handed out as std::int32_t, so this is the largest one a caller can be given.
constexpr std::int64_t kLargestPosition = 2147483647;

// A position must be checked before the move: the system would make it, and
// the caller would be left at a place that it cannot name.
void CheckTarget(std::int64_t target, const wchar_t* operation, const wchar_t* text) {
    // For example, moving by -10 from position 4 targets -6, which is refused as an invalid
    // parameter. Moving by 1 from 2147483647 targets 2147483648, which is refused as an overflow.
    if (target < 0) Throw(platform::kErrorInvalidParameter, operation, text);
    if (target > kLargestPosition) Throw(platform::kErrorArithmeticOverflow, operation, text);
}

// Seeking 0 bytes from the current position reads the position without changing it.
std::int64_t CurrentOf(int descriptor, const wchar_t* operation) {
    std::int64_t position = 0;
    if (!platform::Seek(descriptor, 0, platform::SeekFrom::Current, &position)) {
        ThrowLastError(operation, L": ::lseek failed.");
    }
    return position;
}

std::int64_t CurrentOf(std::FILE* stream, const wchar_t* operation, const wchar_t* text) {
    std::int64_t position = 0;
    if (!platform::GetStreamPosition(stream, &position)) ThrowLastError(operation, text);
    return position;
}

}  // namespace

// A position beyond 32 bits is refused as an overflow rather than cut down, and the descriptor
// stays where it was.
std::int32_t GetPosition(int descriptor) {
    std::int64_t position = CurrentOf(descriptor, kGetPosition);
    if (position > kLargestPosition) Throw(platform::kErrorArithmeticOverflow, kGetPosition, L": ::lseek failed.");
    return static_cast<std::int32_t>(position);
}

std::int32_t GetPosition(std::FILE* stream) {
    std::int64_t position = CurrentOf(stream, kGetPosition, L": ::ftello failed.");
    if (position > kLargestPosition) Throw(platform::kErrorArithmeticOverflow, kGetPosition, L": ::ftello failed.");
    return static_cast<std::int32_t>(position);
}

std::int32_t MovePosition(int descriptor, std::int32_t offset) {
    // The sum is taken in 64 bits, so an int32_t offset added to the current position cannot wrap
    // before CheckTarget sees it.
    const std::int64_t target = CurrentOf(descriptor, kMovePosition) + offset;
    CheckTarget(target, kMovePosition, L": ::lseek failed.");
    if (!platform::Seek(descriptor, target, platform::SeekFrom::Begin, nullptr)) {
        ThrowLastError(kMovePosition, L": ::lseek failed.");
    }
    // The new position is returned; CheckTarget has already held it to the 32-bit range.
    return static_cast<std::int32_t>(target);
}

void MovePosition(std::FILE* stream, std::int32_t offset) {
    const std::int64_t target = CurrentOf(stream, kMovePosition, L": ::fseeko failed.") + offset;
    CheckTarget(target, kMovePosition, L": ::fseeko failed.");
    if (!platform::SetStreamPosition(stream, target)) ThrowLastError(kMovePosition, L": ::fseeko failed.");
}

// An int32_t cannot exceed the largest position, so CheckTarget can refuse only a negative one
// here.
std::int32_t SetPosition(int descriptor, std::int32_t position) {
    CheckTarget(position, kSetPosition, L": ::lseek failed.");
    if (!platform::Seek(descriptor, position, platform::SeekFrom::Begin, nullptr)) {
        ThrowLastError(kSetPosition, L": ::lseek failed.");
    }
    return position;
}

void SetPosition(std::FILE* stream, std::int32_t position) {
    // A null stream is refused before any call reaches the platform.
    if (!stream) Throw(platform::kErrorInvalidHandle, kSetPosition, L": ::fseeko failed.");
    CheckTarget(position, kSetPosition, L": ::fseeko failed.");
    if (!platform::SetStreamPosition(stream, position)) ThrowLastError(kSetPosition, L": ::fseeko failed.");
}

}  // namespace VFileSystem::File
