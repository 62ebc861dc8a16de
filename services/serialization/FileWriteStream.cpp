// Write block streams into a file, through a fixed buffer.

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "FileSystem/File.h"
#include "platform/Memory.h"
#include "services/VSerialization.h"
#include "services/serialization/BlockFormat.h"
#include "services/serialization/WriteStreamBase.h"

namespace VSerialization {

namespace {

using namespace detail;

// Into a file. Values collect in a fixed buffer that goes to the file when it
// is full; a payload larger than the buffer goes to the file directly.
class FileWriteStream final : public WriteStreamBase {
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    // Takes `buffer` (kBufferSize bytes, from new[]) over.
    FileWriteStream(unsigned char* buffer, std::int64_t start, bool truncateAtEnd) noexcept
        : buffer_(buffer), start_(start), truncateAtEnd_(truncateAtEnd) {
        PutStreamHeader(buffer_);
        used_ = kStreamHeaderSize;
        written_ = kStreamHeaderSize;
    }

    // Takes the file over; the last step of making the stream, which cannot
    // fail, so a caller's holder is emptied only on success.
    WriteBlockStream* Adopt(VFileSystem::WriteableFilePtr& holder) noexcept {
        file_ = std::move(holder);
        return this;
    }

    ~FileWriteStream() override {
        platform::Wipe(buffer_, kBufferSize);
        delete[] buffer_;
    }

    VDataType::Binary* GetContents() override {
        Guarded([&] { FlushBuffer(); });
        // The file is open for writing only; its bytes are read back through
        // a second, read-only object on the same path.
        VFileSystem::ReadableFilePtr reader = VFileSystem::CreateReadableFile(file_->GetName());
        reader->SetPosition(start_);
        std::unique_ptr<VDataType::Binary> contents;
        try {
            contents.reset(VDataType::CreateBinary(static_cast<std::size_t>(written_), nullptr));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        reader->Read(contents->GetData(), written_);
        return contents.release();
    }

    void Release() override {
        // The object goes whatever happens; destroying file_ without Close()
        // lets its CloseMode discard a file that was not completely written.
        std::unique_ptr<FileWriteStream> self(this);
        if (failure_) std::rethrow_exception(failure_);
        FlushBuffer();
        if (truncateAtEnd_) file_->Truncate();
        file_->Close();
    }

protected:
    void PutValue(std::uint16_t type, const void* payload, std::uint32_t length) override {
        Guarded([&] {
            const std::size_t total = kValueHeaderSize + length;
            if (kBufferSize - used_ < total) FlushBuffer();
            PutValueHeader(buffer_ + used_, type, length);
            used_ += kValueHeaderSize;
            if (total <= kBufferSize) {
                if (length != 0) std::memcpy(buffer_ + used_, payload, length);
                used_ += length;
            } else {
                FlushBuffer();
                file_->Write(payload, length);
            }
            written_ += total;
        });
    }

private:
    // Once a file write has failed, the file holds an unknown part of the
    // stream; every later write and Release reports that first failure.
    template <class F>
    void Guarded(F&& f) {
        if (failure_) std::rethrow_exception(failure_);
        try {
            f();
        } catch (...) {
            failure_ = std::current_exception();
            throw;
        }
    }

    void FlushBuffer() {
        if (used_ == 0) return;
        file_->Write(buffer_, used_);
        used_ = 0;
    }

    VFileSystem::WriteableFilePtr file_;
    unsigned char* buffer_;
    std::size_t used_ = 0;
    std::int64_t start_;
    std::uint64_t written_ = 0;
    bool truncateAtEnd_;
    std::exception_ptr failure_;
};

}  // namespace

WriteBlockStream* CreateSafeWriteBlockStream(VFileSystem::WriteableFilePtr& fileHolder, std::uint16_t version,
                                             bool truncateAtEnd) {
    CheckVersion(version);
    if (!fileHolder) ThrowInvalidArgument("no file to write the stream to");
    const std::int64_t start = fileHolder->GetPosition();
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[FileWriteStream::kBufferSize]);
    if (!buffer) return nullptr;
    auto* stream = new (std::nothrow) FileWriteStream(buffer.get(), start, truncateAtEnd);
    if (stream == nullptr) return nullptr;
    buffer.release();
    return stream->Adopt(fileHolder);
}

}  // namespace VSerialization
