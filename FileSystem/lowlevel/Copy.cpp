// Copies between paths, descriptors and streams.

#include <memory>
#include <string>

#include "FileSystem/Internal.h"
#include "FileSystem/LowLevelFile.h"
#include "FileSystem/lowlevel/Failure.h"
#include "FileSystem/lowlevel/Open.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Stream.h"

namespace VFileSystem::File {
namespace {

using namespace detail;

constexpr std::size_t kCopyBufferSize = 16384;

using BinaryPtr = VBase::StrongPtr<VDataType::Binary>;

BinaryPtr MakeCopyBuffer() { return BinaryPtr(VDataType::CreateBinary(kCopyBufferSize, nullptr)); }

// Closes a descriptor or stream that a copy opened, on every way out. A
// destination is cut back to length 0 unless the copy completed, so that a
// failed copy leaves no partial file that passes for a whole one.
class OpenedFile {
public:
    OpenedFile() = default;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile() {
        int fd = stream_ ? platform::DescriptorOfStream(stream_) : descriptor_;
        // The destination's stream is unbuffered, so nothing can reach the
        // file after the cut when the stream is closed.
        if (cutUnlessDone_ && !done_ && fd != platform::kInvalidFile) platform::TruncateFile(fd, 0);
        // The copy's data were synchronised before it completed; a failure to
        // close afterwards loses nothing.
        if (stream_) {
            platform::CloseStream(stream_);
        } else if (descriptor_ != platform::kInvalidFile) {
            platform::CloseFile(descriptor_);
        }
    }

    void SetDescriptor(int descriptor, bool cutUnlessDone) {
        descriptor_ = descriptor;
        cutUnlessDone_ = cutUnlessDone;
    }
    // The stream now owns the descriptor.
    void SetStream(std::FILE* stream) {
        stream_ = stream;
        descriptor_ = platform::kInvalidFile;
    }
    void Done() noexcept { done_ = true; }
    int Descriptor() const noexcept { return descriptor_; }
    std::FILE* Stream() const noexcept { return stream_; }

private:
    int descriptor_ = platform::kInvalidFile;
    std::FILE* stream_ = nullptr;
    bool cutUnlessDone_ = false;
    bool done_ = false;
};

void CheckBuffer(const VDataType::Binary* buffer) {
    if (!buffer || buffer->GetFullSize() == 0) Throw(platform::kErrorInvalidParameter, kCopy, L": Invalid buffer.");
}

[[noreturn]] void ThrowSameFile() {
    Throw(platform::kErrorInvalidParameter, kCopy, L": Source and destination are the same file.");
}

// Copying a regular file into itself either reads back what it has just
// written (without end when the destination is ahead) or overwrites what it
// has yet to read. When the check itself fails the copy goes on and the
// transfers report what is wrong with the descriptors.
void CheckDistinct(int source, int destination) {
    bool same = false;
    if (platform::SameRegularFile(source, destination, &same) && same) ThrowSameFile();
}

// Opens the destination path as mode 1 does (created, or cut to length 0),
// but refuses, before cutting anything, a path that names the source's file.
void OpenDestination(OpenedFile& destination, int sourceDescriptor, const wchar_t* path) {
    std::string native;
    if (!detail::ToNativePath(path, &native)) ThrowOpenFailure(kOpenDescriptor, path);
    bool same = false;
    int fd = platform::OpenForWritingUnlessSame(native.c_str(), sourceDescriptor, &same);
    if (same) ThrowSameFile();
    if (fd == platform::kInvalidFile) ThrowOpenFailure(kOpenDescriptor, path);
    destination.SetDescriptor(fd, true);
}

void OpenDestinationStream(OpenedFile& destination, std::FILE* source, const wchar_t* path) {
    OpenDestination(destination, platform::DescriptorOfStream(source), path);
    std::FILE* stream = platform::StreamOverDescriptor(destination.Descriptor(), "wb");
    if (!stream) {
        std::uint32_t code = platform::GetLastError();
        Throw(code, kOpenStream, ForPath(L": ::_fdopen failed for '", path));
    }
    destination.SetStream(stream);
    // The holder cuts the file back when the copy fails; an unbuffered stream
    // has nothing left to write behind that cut when it is closed.
    if (!platform::MakeUnbuffered(stream)) {
        std::uint32_t code = platform::GetLastError();
        Throw(code, kOpenStream, ForPath(L": ::_fdopen failed for '", path));
    }
}

void CopyStreams(std::FILE* source, std::FILE* destination, VDataType::Binary* buffer) {
    buffer->RestoreFullSize();
    const std::size_t chunk = buffer->GetSize();
    std::size_t got;
    do {
        got = Read(source, buffer, chunk);
        if (got != 0) Write(destination, buffer->GetData(), got);
    } while (got == chunk);
    Flush(destination);
}

void CopyDescriptors(int source, int destination, VDataType::Binary* buffer) {
    buffer->RestoreFullSize();
    const std::size_t chunk = buffer->GetSize();
    for (;;) {
        std::size_t got = 0;
        if (!platform::ReadFully(source, buffer->GetData(), chunk, &got)) {
            ThrowLastError(kCopy, ForDescriptor(L": ::read failed for file #", source));
        }
        if (got == 0) break;
        std::size_t written = 0;
        if (!platform::WriteFully(destination, buffer->GetData(), got, &written)) {
            ThrowLastError(kCopy, ForDescriptor(L": ::write failed for file #", destination));
        }
        if (written != got) {
            // The system took less without naming an error: out of room.
            Throw(platform::kErrorDiskFull, kCopy, ForDescriptor(L": ::write failed for file #", destination));
        }
    }
    Flush(destination);
}

}  // namespace

void Copy(const wchar_t* sourcePath, const wchar_t* destinationPath, VDataType::Binary* buffer) {
    CheckBuffer(buffer);
    OpenedFile source;
    source.SetStream(OpenStream(sourcePath, OpenRead, ShareDefault));
    OpenedFile destination;
    OpenDestinationStream(destination, source.Stream(), destinationPath);
    CopyStreams(source.Stream(), destination.Stream(), buffer);
    destination.Done();
}

void Copy(const wchar_t* sourcePath, const wchar_t* destinationPath) {
    BinaryPtr buffer = MakeCopyBuffer();
    Copy(sourcePath, destinationPath, buffer.get());
}

void Copy(int source, int destination, VDataType::Binary* buffer) {
    CheckBuffer(buffer);
    // Bad ends are reported before the source is read from.
    if (!platform::IsOpenDescriptor(source)) ThrowLastError(kCopy, ForDescriptor(L": ::read failed for file #", source));
    if (!platform::IsOpenDescriptor(destination)) {
        ThrowLastError(kCopy, ForDescriptor(L": ::write failed for file #", destination));
    }
    CheckDistinct(source, destination);
    CopyDescriptors(source, destination, buffer);
}

void Copy(int source, const wchar_t* destinationPath) {
    // A source that cannot be read is reported before the destination is cut.
    if (!platform::IsOpenDescriptor(source)) {
        ThrowLastError(kCopy, ForDescriptor(L": ::read failed for file #", source));
    }
    BinaryPtr buffer = MakeCopyBuffer();
    OpenedFile destination;
    OpenDestination(destination, source, destinationPath);
    CopyDescriptors(source, destination.Descriptor(), buffer.get());
    destination.Done();
}

void Copy(std::FILE* source, std::FILE* destination, VDataType::Binary* buffer) {
    CheckBuffer(buffer);
    if (!source) Throw(platform::kErrorInvalidHandle, kRead, L": ::fread failed.");
    if (!destination) Throw(platform::kErrorInvalidHandle, kWrite, L": Failed.");
    CheckDistinct(platform::DescriptorOfStream(source), platform::DescriptorOfStream(destination));
    CopyStreams(source, destination, buffer);
}

void Copy(std::FILE* source, const wchar_t* destinationPath) {
    if (!source) Throw(platform::kErrorInvalidHandle, kRead, L": ::fread failed.");
    BinaryPtr buffer = MakeCopyBuffer();
    OpenedFile destination;
    OpenDestinationStream(destination, source, destinationPath);
    CopyStreams(source, destination.Stream(), buffer.get());
    destination.Done();
}

}  // namespace VFileSystem::File
