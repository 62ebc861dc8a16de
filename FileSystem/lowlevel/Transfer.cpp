// Reading and writing streams, flushing, cutting and sizing.

#include <cstring>

#include "FileSystem/LowLevelFile.h"
#include "FileSystem/lowlevel/Failure.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Stream.h"

namespace VFileSystem::File {

using namespace detail;

// A length of 0 means the text is NUL-terminated, so its strlen is written. An empty string, or a
// null text with length 0, writes nothing, provided the stream is valid.
void Write(std::FILE* stream, const char* text, std::size_t length) {
    if (length == 0 && text) length = std::strlen(text);
    Write(stream, static_cast<const void*>(text), length);
}

void Write(std::FILE* stream, const void* data, std::size_t size) {
    if (!stream) Throw(platform::kErrorInvalidHandle, kWrite, L": Failed.");
    // Zero bytes succeed without looking at data, so a null pointer is refused only when there is
    // something to write.
    if (size == 0) return;
    if (!data) Throw(platform::kErrorInvalidParameter, kWrite, L": Failed.");
    if (!platform::WriteStream(stream, data, size)) ThrowLastError(kWrite, L": Failed.");
}

// A maxBytes of 0 means the whole buffer. For example, a 4096-byte buffer with maxBytes 100 is
// shortened by 3996 to 100 bytes; if only 60 bytes arrive, it is shortened by 40 more and 60 is
// returned.
std::size_t Read(std::FILE* stream, VDataType::Binary* buffer, std::size_t maxBytes) {
    if (!stream) Throw(platform::kErrorInvalidHandle, kRead, L": ::fread failed.");
    if (!buffer) Throw(platform::kErrorInvalidParameter, kRead, L": ::fread failed.");
    // Restoring the full size first means a buffer shortened by an earlier read is used at its
    // whole size again.
    buffer->RestoreFullSize();
    std::size_t size = buffer->GetSize();
    if (maxBytes != 0 && maxBytes < size) size = buffer->Shorten(size - maxBytes);
    std::size_t got = 0;
    if (!platform::ReadStream(stream, buffer->GetData(), size, &got)) ThrowLastError(kRead, L": ::fread failed.");
    if (got >= size) return size;
    return buffer->Shorten(size - got);
}

// The buffer is shortened to the length that ReadStreamLine reports, and that length is returned,
// so its size always matches the line read.
std::size_t ReadLine(std::FILE* stream, VDataType::Binary* buffer) {
    if (!stream) Throw(platform::kErrorInvalidHandle, kReadLine, L": ::fgets failed.");
    if (!buffer) Throw(platform::kErrorInvalidParameter, kReadLine, L": ::fgets failed.");
    buffer->RestoreFullSize();
    const std::size_t size = buffer->GetSize();
    std::size_t length = 0;
    if (!platform::ReadStreamLine(stream, reinterpret_cast<char*>(buffer->GetData()), size, &length)) {
        ThrowLastError(kReadLine, L": ::fgets failed.");
    }
    return buffer->Shorten(size - length);
}

void Flush(int descriptor) {
    if (!platform::SyncDescriptor(descriptor)) ThrowLastError(kFlush, L": ::_commit failed.");
}

void Flush(std::FILE* stream) {
    if (!platform::FlushStream(stream)) ThrowLastError(kFlush, L": ::fflush failed.");
}

void Truncate(int descriptor, std::int32_t size) {
    if (!platform::TruncateFile(descriptor, size)) ThrowLastError(kTruncate, L": ::_chsize failed.");
}

// The drain has to come before the cut, so the descriptor overload acts on the file with nothing
// still pending in the stream.
void Truncate(std::FILE* stream, std::int32_t size) {
    // Output still in the stream's buffer would land behind the new end, and
    // read-ahead from before the cut would still be read.
    if (!platform::DrainStream(stream)) ThrowLastError(kTruncate, L": ::_chsize failed.");
    Truncate(platform::DescriptorOfStream(stream), size);
}

// Only the low 32 bits of the size are returned; the open-descriptor check comes first so that a
// closed descriptor is named as such.
std::uint32_t GetSize(int descriptor) {
    if (!platform::IsOpenDescriptor(descriptor)) {
        ThrowLastError(kGetSize, ForDescriptor(L": Invalid file handle #", descriptor));
    }
    std::int64_t size = 0;
    if (!platform::GetFileSize(descriptor, &size)) {
        ThrowLastError(kGetSize, ForDescriptor(L": ::GetFileSize failed for #", descriptor));
    }
    // For example, a size of 4294967296 gives low 0 and returns 0, while a size of 4294967295 is
    // refused as an overflow.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(size) & 0xFFFFFFFFu);
    // The Windows call returns this value for a failure too; a size that
    // ends in it cannot be told from one.
    if (low == 0xFFFFFFFFu) {
        Throw(platform::kErrorArithmeticOverflow, kGetSize, ForDescriptor(L": ::GetFileSize failed for #", descriptor));
    }
    return low;
}

std::uint32_t GetSize(std::FILE* stream) {
    int descriptor = platform::DescriptorOfStream(stream);
    if (descriptor == platform::kInvalidFile) {
        ThrowLastError(kGetSize, ForDescriptor(L": Invalid file handle #", descriptor));
    }
    // What the stream has buffered for writing belongs to the file's size.
    if (!platform::DrainStream(stream)) {
        ThrowLastError(kGetSize, ForDescriptor(L": ::GetFileSize failed for #", descriptor));
    }
    // The descriptor overload repeats the open-descriptor check and applies the same 32-bit rule
    // to the drained size.
    return GetSize(descriptor);
}

}  // namespace VFileSystem::File
