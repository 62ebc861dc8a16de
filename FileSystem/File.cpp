#include "FileSystem/File.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "FileSystem/FileSystemUtils.h"
#include "FileSystem/Internal.h"
#include "platform/Error.h"
#include "platform/File.h"

namespace VFileSystem {

GenericFile::~GenericFile() = default;
ReadableFile::~ReadableFile() = default;
WriteableFile::~WriteableFile() = default;

namespace {

using detail::PathForMessage;
using detail::Unwrapped;
using detail::WrappedLastError;
using detail::kCloseFailed;
using detail::kFlushFailed;
using detail::kGetAttributesFailed;
using detail::kGetPositionFailed;
using detail::kGetSizeFailed;
using detail::kLockFailed;
using detail::kReadFailed;
using detail::kSetPositionFailed;
using detail::kTruncateFailed;
using detail::kWriteFailed;

// Transfers through raw memory go to the system in pieces of at most this.
constexpr std::uint64_t kChunk = 1048576;


// An open file of the system with the path it was opened by. The operations
// that both kinds of file object share are here; failures are thrown in the
// wrapped form with the path made absolute.
class OpenFile {
public:
    OpenFile(const wchar_t* path, const wchar_t* operation, bool forWriting) : path_(detail::OrEmpty(path)) {
        bool named = path != nullptr && detail::ToNativePath(path, &nativePath_);
        if (!path) platform::SetLastError(platform::kErrorInvalidParameter);
        if (named) {
            handle_.Reset(forWriting ? platform::OpenForWriting(nativePath_.c_str())
                                     : platform::OpenForReading(nativePath_.c_str()));
        }
        if (!handle_.Valid()) detail::ThrowOpenFailure(operation, path);
    }
    // Over a descriptor opened elsewhere (an adopted one, or an output):
    // `nativePath` is empty for a descriptor that no path names.
    OpenFile(const wchar_t* name, std::string nativePath, platform::UniqueFile handle)
        : path_(detail::OrEmpty(name)), nativePath_(std::move(nativePath)), handle_(std::move(handle)) {
        // An adopted descriptor may be a pipe or terminal, which has no
        // position and no size: those operations fail as the system fails a
        // seek on it. A descriptor opened by path here is a regular file.
        seekable_ = !nativePath_.empty() || platform::Seek(handle_.Get(), 0, platform::SeekFrom::Current, nullptr);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    const std::wstring& Path() const { return path_; }
    const std::string& NativePath() const { return nativePath_; }
    platform::FileHandle Handle() const { return handle_.Get(); }
    bool IsOpen() const { return handle_.Valid(); }
    // Marks the file closed and hands over the descriptor, to be closed once
    // by the caller (which reports or ignores the close's result).
    platform::FileHandle Release() { return handle_.Release(); }

    [[noreturn]] void Throw(const char* format) const {
        VBase::Message message = WrappedLastError(format);
        message << PathForMessage(path_);
        throw message;
    }
    [[noreturn]] void ThrowWithCount(const char* format, std::uint32_t count) const {
        VBase::Message message = WrappedLastError(format);
        message << count << PathForMessage(path_);
        throw message;
    }
    [[noreturn]] void ThrowShort(const char* format, std::uint64_t missing) const {
        VBase::Message message = Unwrapped(format);
        message << std::to_wstring(missing) << PathForMessage(path_);
        throw message;
    }

    std::int64_t GetSize() const {
        std::int64_t size = 0;
        if (!seekable_) {
            platform::SetLastError(platform::kErrorSeek);
            Throw(kGetSizeFailed);
        }
        if (!platform::GetFileSize(handle_.Get(), &size)) Throw(kGetSizeFailed);
        return size;
    }
    std::int64_t GetPosition() const {
        std::int64_t position = 0;
        if (!platform::Seek(handle_.Get(), 0, platform::SeekFrom::Current, &position)) Throw(kGetPositionFailed);
        return position;
    }
    std::int64_t Seek(std::int64_t offset, platform::SeekFrom from) const {
        std::int64_t position = 0;
        if (!platform::Seek(handle_.Get(), offset, from, &position)) Throw(kSetPositionFailed);
        return position;
    }

    bool IsSameFile(VBase::Message* error) const {
        auto report = [&] {
            if (!error) return;
            VBase::Message failure = WrappedLastError(kGetAttributesFailed);
            failure << PathForMessage(path_);
            error->PrependBy(failure);
        };
        platform::FileIdentity mine;
        if (!platform::GetFileIdentity(handle_.Get(), &mine)) {
            report();
            return false;
        }
        // The path may be gone or name something else now; only a failure to
        // read our own file's identity is worth a message.
        platform::FileIdentity named;
        if (!platform::GetPathIdentity(nativePath_.c_str(), &named)) return false;
        return mine.SameFileAs(named);
    }

    // Reads exactly `size` bytes in chunks; the end of the file first is an
    // error naming the bytes missing from the last chunk.
    void ReadExactly(void* data, std::uint64_t size) const {
        auto* p = static_cast<unsigned char*>(data);
        while (size > 0) {
            const std::uint64_t chunk = std::min(size, kChunk);
            std::size_t done = 0;
            if (!platform::ReadFully(handle_.Get(), p, static_cast<std::size_t>(chunk), &done)) {
                ThrowWithCount(kReadFailed, static_cast<std::uint32_t>(chunk));
            }
            if (done < chunk) ThrowShort(kReadFailed, chunk - done);
            p += chunk;
            size -= chunk;
        }
    }

    std::size_t ReadInto(VDataType::Binary* buffer, std::size_t maxBytes) const {
        if (!buffer) {
            platform::SetLastError(platform::kErrorInvalidParameter);
            ThrowWithCount(kReadFailed, 0);
        }
        buffer->RestoreFullSize();
        std::size_t size = buffer->GetSize();
        if (maxBytes != 0 && maxBytes < size) size = buffer->Shorten(size - maxBytes);
        std::size_t done = 0;
        if (!platform::ReadFully(handle_.Get(), buffer->GetData(), size, &done)) {
            VBase::Message message = WrappedLastError(kReadFailed);
            message << std::to_wstring(size) << PathForMessage(path_);
            throw message;
        }
        if (done >= size) return size;
        return buffer->Shorten(size - done);
    }

    bool Lock(platform::LockType type, bool tryOnly) const {
        if (platform::LockFile(handle_.Get(), type, !tryOnly)) return true;
        if (tryOnly && platform::GetLastError() == platform::kErrorLockViolation) return false;
        Throw(kLockFailed);
    }

    void Unlock() const {
        if (IsOpen()) platform::UnlockFile(handle_.Get());
    }

private:
    std::wstring path_;
    std::string nativePath_;
    platform::UniqueFile handle_;
    bool seekable_ = true;
};

// What both kinds of file object (`Interface`) do alike: the GenericFile
// operations on their open file, and the timers.
template <class Interface>
class FileObject : public virtual Interface {
public:
    const wchar_t* GetName() const override { return file_.Path().c_str(); }
    bool IsSameFile(VBase::Message* error) override { return file_.IsSameFile(error); }
    std::int64_t GetSize() override { return file_.GetSize(); }
    std::int64_t GetPosition() override { return file_.GetPosition(); }
    std::int64_t MovePosition(std::int64_t delta) override { return file_.Seek(delta, platform::SeekFrom::Current); }
    void SetPosition(std::int64_t position) override { file_.Seek(position, platform::SeekFrom::Begin); }
    std::int64_t MoveToEnd() override { return file_.Seek(0, platform::SeekFrom::End); }

    VBase::TotalTimer& GetIOTimer() override { return ioTimer_; }
    VBase::TotalTimer& GetLockTimer() override { return lockTimer_; }

protected:
    // Arguments of an OpenFile constructor.
    template <class... Args>
    explicit FileObject(Args&&... args) : file_(std::forward<Args>(args)...) {}

    OpenFile file_;
    VBase::TotalTimer ioTimer_;
    VBase::TotalTimer lockTimer_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The readable file. Its timers are kept for callers that time their own use
// of it; it times nothing itself.
class ReadableFileImpl final : public FileObject<ReadableFile> {
public:
    explicit ReadableFileImpl(const wchar_t* path)
        : FileObject(path, L"VFileSystem::ReadableFileImpl::ReadableFileImpl", false) {}
    ReadableFileImpl(const wchar_t* name, platform::UniqueFile handle)
        : FileObject(name, std::string(), std::move(handle)) {}

    ~ReadableFileImpl() override {
        // Nothing was written, so a failing close loses nothing.
        if (file_.IsOpen()) platform::CloseFile(file_.Release());
    }

    std::size_t Read(VDataType::Binary* buffer, std::size_t maxBytes) override {
        return file_.ReadInto(buffer, maxBytes);
    }
    void Read(void* data, std::uint64_t size) override { file_.ReadExactly(data, size); }
    void Read(std::uint32_t& value) override {
        unsigned char bytes[4];
        file_.ReadExactly(bytes, sizeof bytes);
        value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    }

    std::size_t ReadLine(VDataType::Binary* buffer) override {
        const std::size_t read = file_.ReadInto(buffer, 0);
        if (read == 0) return 0;
        const unsigned char* data = buffer->GetData();
        std::size_t end;
        if (const void* feed = std::memchr(data, '\n', read)) {
            end = static_cast<std::size_t>(static_cast<const unsigned char*>(feed) - data) + 1;
        } else if (const void* nul = std::memchr(data, '\0', read)) {
            end = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - data);
        } else {
            return 0;
        }
        const std::size_t excess = read - end;
        if (excess == 0) return read;
        MovePosition(-static_cast<std::int64_t>(excess));
        return buffer->Shorten(excess);
    }

    bool Lock(bool tryOnly) override { return file_.Lock(platform::LockType::Shared, tryOnly); }
    void Unlock() override { file_.Unlock(); }
};

// ---------------------------------------------------------------------------
class WriteableFileImpl final : public FileObject<WriteableFile> {
public:
    WriteableFileImpl(const wchar_t* path, CloseMode mode)
        : FileObject(path, L"VFileSystem::WriteableFileImpl::WriteableFileImpl", true), closeMode_(mode) {}
    WriteableFileImpl(const wchar_t* name, std::string nativePath, platform::UniqueFile handle, CloseMode mode)
        : FileObject(name, std::move(nativePath), std::move(handle)), closeMode_(mode) {}

    ~WriteableFileImpl() override {
        if (!file_.IsOpen()) return;  // Close() was called: the file is committed
        const platform::FileHandle handle = file_.Release();
        if (closeMode_ == KeepOnDestroy) {
            platform::CloseFile(handle);
            return;
        }
        // Abandoned: cut whatever was written. Truncating to 0 needs no
        // position; a failure cannot be reported from a destructor.
        platform::TruncateFile(handle, 0);
        bool stillOurs = false;
        if (closeMode_ == DeleteOnDestroy) {
            // Delete by path only while the path still names this file: if it
            // was replaced meanwhile, the file now there belongs to someone
            // else.
            platform::FileIdentity mine;
            platform::FileIdentity named;
            stillOurs = platform::GetFileIdentity(handle, &mine) &&
                        platform::GetPathIdentity(file_.NativePath().c_str(), &named) && mine.SameFileAs(named);
        }
        platform::CloseFile(handle);
        if (stillOurs) RemoveFile(file_.Path().c_str(), nullptr);
    }

    void Write(const void* data, std::uint64_t size) override {
        VBase::TotalTimer::Timer timer(ioTimer_);
        WriteChunks(data, size);
        timer.Stop();
    }

    void Write(const char* text, std::size_t length) override {
        VBase::TotalTimer::Timer timer(ioTimer_);
        if (length == 0 && text) length = std::strlen(text);
        if (length != 0 && !text) {
            platform::SetLastError(platform::kErrorInvalidParameter);
            file_.ThrowWithCount(kWriteFailed, static_cast<std::uint32_t>(std::min<std::uint64_t>(length, kChunk)));
        }
        WriteChunks(text, length);
        timer.Stop();
    }

    void Write(const std::uint32_t& value) override {
        VBase::TotalTimer::Timer timer(ioTimer_);
        const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                        static_cast<unsigned char>(value >> 16),
                                        static_cast<unsigned char>(value >> 24)};
        WriteChunks(bytes, sizeof bytes);
        timer.Stop();
    }

    void Flush() override {
        VBase::TotalTimer::Timer timer(ioTimer_);
        if (!platform::SyncFile(file_.Handle())) file_.Throw(kFlushFailed);
        timer.Stop();
    }

    void Truncate() override {
        VBase::TotalTimer::Timer timer(ioTimer_);
        std::int64_t position = 0;
        if (!platform::Seek(file_.Handle(), 0, platform::SeekFrom::Current, &position) ||
            !platform::TruncateFile(file_.Handle(), position)) {
            file_.Throw(kTruncateFailed);
        }
        timer.Stop();
    }

    void Close() override {
        VBase::TotalTimer::Timer timer(ioTimer_);
        // Closed first, reported after: a failed close still releases the
        // descriptor, and it must never be closed a second time.
        if (!platform::CloseFile(file_.Release())) file_.Throw(kCloseFailed);
        timer.Stop();
    }


    bool Lock(bool tryOnly) override {
        VBase::TotalTimer::Timer timer(lockTimer_);
        const bool locked = file_.Lock(platform::LockType::Exclusive, tryOnly);
        timer.Stop();
        return locked;
    }

    void Unlock() override {
        if (!file_.IsOpen()) return;
        VBase::TotalTimer::Timer timer(lockTimer_);
        file_.Unlock();
        timer.Stop();
    }

private:
    void WriteChunks(const void* data, std::uint64_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        while (size > 0) {
            const std::uint64_t chunk = std::min(size, kChunk);
            std::size_t done = 0;
            if (!platform::WriteFully(file_.Handle(), p, static_cast<std::size_t>(chunk), &done)) {
                file_.ThrowWithCount(kWriteFailed, static_cast<std::uint32_t>(chunk));
            }
            if (done < chunk) file_.ThrowShort(kWriteFailed, chunk - done);
            p += chunk;
            size -= chunk;
        }
    }

    CloseMode closeMode_;
};

// ---------------------------------------------------------------------------

ReadableFilePtr CreateReadableFile(const wchar_t* path) { return ReadableFilePtr(new ReadableFileImpl(path)); }

WriteableFilePtr CreateWriteableFile(const wchar_t* path, CloseMode mode) {
    return WriteableFilePtr(new WriteableFileImpl(path, mode));
}

WriteableFilePtr CreateOutputFile(const wchar_t* path, CloseMode mode) {
    constexpr wchar_t kOperation[] = L"VFileSystem::WriteableFileImpl::WriteableFileImpl";
    std::string native;
    bool refused = false;
    platform::FileHandle handle = platform::kInvalidFile;
    if (!path) {
        platform::SetLastError(platform::kErrorInvalidParameter);
    } else if (detail::ToNativePath(path, &native)) {
        handle = platform::OpenForOutput(native.c_str(), 0600, &refused);
    }
    if (refused) return WriteableFilePtr();
    if (handle == platform::kInvalidFile) detail::ThrowOpenFailure(kOperation, path);
    // Held before the allocation, so that a failing one closes it.
    platform::UniqueFile owned(handle);
    return WriteableFilePtr(new WriteableFileImpl(path, std::move(native), std::move(owned), mode));
}

ReadableFilePtr AdoptReadableFile(std::intptr_t descriptor, const wchar_t* name) {
    platform::UniqueFile owned(static_cast<platform::FileHandle>(descriptor));
    return ReadableFilePtr(new ReadableFileImpl(name, std::move(owned)));
}

WriteableFilePtr AdoptWriteableFile(std::intptr_t descriptor, const wchar_t* name) {
    platform::UniqueFile owned(static_cast<platform::FileHandle>(descriptor));
    return WriteableFilePtr(new WriteableFileImpl(name, std::string(), std::move(owned), KeepOnDestroy));
}

}  // namespace VFileSystem
