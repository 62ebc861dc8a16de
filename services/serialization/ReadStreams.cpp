// Read block streams. One reader checks and decodes values; it pulls bytes
// from a source that hands out runs of bytes in place: the one run of a
// Binary, the pieces of a collection one after another, or a file through a
// reused buffer. Values may straddle runs anywhere, value headers included.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "FileSystem/File.h"
#include "services/VSerialization.h"
#include "services/serialization/BlockFormat.h"

namespace VSerialization {

ReadBlockStream::~ReadBlockStream() = default;

namespace {

using namespace detail;

// Where a reader's bytes come from. Offsets are absolute: from the start of
// the Binary, of the first piece, or of the file.
class Source {
public:
    virtual ~Source() = default;
    // Offset of the first byte of the stream.
    virtual std::uint64_t Start() const noexcept = 0;
    // Offset just past the last byte that values may use, fixed when the
    // source was made; every length is checked against it.
    virtual std::uint64_t Limit() const noexcept = 0;
    // Offset of the end of the underlying bytes now (a file may have changed).
    virtual std::uint64_t CurrentEnd() = 0;
    // The next run of bytes after those handed out so far; false at the end.
    virtual bool Next(const unsigned char*& data, std::size_t& size) = 0;
    // Reads or skips `n` bytes after those handed out without going through
    // runs; false when the source has no cheaper way than Next.
    virtual bool ReadDirect(void*, std::size_t) { return false; }
    virtual bool SkipDirect(std::uint64_t) { return false; }
    // Below this many bytes ReadDirect and SkipDirect are not worth a call.
    virtual std::size_t DirectThreshold() const noexcept { return 0; }
};

class BinarySource final : public Source {
public:
    explicit BinarySource(VDataType::Binary* data) noexcept : data_(data) {}
    ~BinarySource() override { delete data_; }

    std::uint64_t Start() const noexcept override { return 0; }
    std::uint64_t Limit() const noexcept override { return data_->GetSize(); }
    std::uint64_t CurrentEnd() override { return data_->GetSize(); }
    bool Next(const unsigned char*& data, std::size_t& size) override {
        if (handedOut_ || data_->GetSize() == 0) return false;
        handedOut_ = true;
        data = data_->GetData();
        size = data_->GetSize();
        return true;
    }

private:
    VDataType::Binary* data_;
    bool handedOut_ = false;
};

class CollectionSource final : public Source {
public:
    explicit CollectionSource(VDataType::BinaryCollection* collection) noexcept : collection_(collection) {
        for (std::size_t i = 0; i < collection_->GetCount(); ++i) total_ += collection_->GetAt(i)->GetSize();
    }
    ~CollectionSource() override { collection_->Release(); }

    std::uint64_t Start() const noexcept override { return 0; }
    std::uint64_t Limit() const noexcept override { return total_; }
    std::uint64_t CurrentEnd() override { return total_; }
    bool Next(const unsigned char*& data, std::size_t& size) override {
        while (next_ < collection_->GetCount()) {
            VDataType::Binary* piece = collection_->GetAt(next_++);
            if (piece->GetSize() == 0) continue;
            data = piece->GetData();
            size = piece->GetSize();
            return true;
        }
        return false;
    }

private:
    VDataType::BinaryCollection* collection_;
    std::uint64_t total_ = 0;
    std::size_t next_ = 0;
};

class FileSource final : public Source {
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    // Takes `buffer` (a Binary of kBufferSize bytes) over.
    FileSource(VDataType::Binary* buffer, std::int64_t start, std::int64_t size) noexcept
        : buffer_(buffer), start_(static_cast<std::uint64_t>(start)), limit_(static_cast<std::uint64_t>(size)),
          filePos_(start_) {}
    ~FileSource() override { delete buffer_; }

    // The last step of making the stream; a caller's holder is emptied only
    // once nothing can fail any more.
    void Adopt(VFileSystem::ReadableFilePtr& holder) noexcept { file_ = std::move(holder); }

    std::uint64_t Start() const noexcept override { return start_; }
    std::uint64_t Limit() const noexcept override { return std::max(limit_, start_); }
    std::uint64_t CurrentEnd() override {
        const std::int64_t size = file_->GetSize();
        return size < 0 ? 0 : static_cast<std::uint64_t>(size);
    }
    bool Next(const unsigned char*& data, std::size_t& size) override {
        const std::size_t n = file_->Read(buffer_, 0);
        if (n == 0) return false;
        filePos_ += n;
        data = buffer_->GetData();
        size = n;
        return true;
    }
    bool ReadDirect(void* data, std::size_t size) override {
        file_->Read(data, static_cast<std::uint64_t>(size));
        filePos_ += size;
        return true;
    }
    bool SkipDirect(std::uint64_t n) override {
        // Positions beyond the limit are never asked for: lengths are checked.
        file_->SetPosition(static_cast<std::int64_t>(filePos_ + n));
        filePos_ += n;
        return true;
    }
    std::size_t DirectThreshold() const noexcept override { return kBufferSize; }

private:
    VFileSystem::ReadableFilePtr file_;
    VDataType::Binary* buffer_;
    std::uint64_t start_;
    std::uint64_t limit_;
    std::uint64_t filePos_;
};

std::string Bytes(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string Describe(std::uint16_t type, std::uint32_t length) {
    if (type == kString || type == kBytes) return std::string(TypeName(type)) + " of " + Bytes(length);
    return TypeName(type);
}

class ReadStream final : public ReadBlockStream {
public:
    explicit ReadStream(std::unique_ptr<Source>&& source) noexcept
        : source_(std::move(source)), pos_(source_->Start()), committed_(pos_), limit_(source_->Limit()) {}

    ::GUID ReadGUID() override { return ReadFixedValue<16>("GUID", kGuid, GetGuid); }
    std::uint64_t ReadUInt64() override { return ReadFixedValue<8>("unsigned 64-bit integer", kUInt64, GetU64); }
    std::uint32_t ReadUInt32() override { return ReadFixedValue<4>("unsigned 32-bit integer", kUInt32, GetU32); }
    std::int32_t ReadInt32() override {
        return ReadFixedValue<4>("signed 32-bit integer", kInt32,
                                 [](const unsigned char* p) { return static_cast<std::int32_t>(GetU32(p)); });
    }
    void ReadBytes(void* buffer, std::uint32_t count) override {
        Guarded("raw bytes", [&] {
            if (buffer == nullptr && count != 0) ThrowInvalidArgument("null buffer for raw bytes");
            if (TakeWhole(kBytes, count, static_cast<unsigned char*>(buffer))) return;
            // Key stores read hundreds of thousands of these: the text that
            // names what was expected is only made for an exception.
            const Header header = ReadHeader(ExpectedBytes{count}, kBytes);
            if (header.length != count) {
                throw ReadStreamException(ExpectedBytes{count}.Text(), Describe(kBytes, header.length), header.offset);
            }
            Take(static_cast<unsigned char*>(buffer), count);
        });
    }
    VBase::ReturnString ReadString() override {
        return Guarded("narrow string", [&] {
            const Header header = ReadHeader(expected_, kString);
            // The length was checked against the bytes that remain.
            std::string text(header.length, '\0');
            Take(reinterpret_cast<unsigned char*>(text.data()), header.length);
            return VBase::ReturnString(std::move(text));
        });
    }
    void Fail() override { failed_ = true; }
    std::int64_t BytesRemaining() override {
        const std::uint64_t end = source_->CurrentEnd();
        return end > committed_ ? static_cast<std::int64_t>(end - committed_) : 0;
    }
    void Release() override { delete this; }
    std::uint16_t BeginBlock() override {
        return Guarded("begin-block", [&] {
            unsigned char payload[2];
            ReadFixed(kBeginBlock, payload);
            ++openBlocks_;
            return GetU16(payload);
        });
    }
    void EndBlock() override {
        Guarded("end-block", [&] {
            if (openBlocks_ == 0) throw ReadStreamException("end-block of an open block", "no open block", pos_);
            // Values of the block that were not read, and whole nested blocks,
            // are passed over; only their headers are decoded.
            std::uint64_t nested = 0;
            for (;;) {
                const Header header = ReadHeader(expected_, 0);
                if (header.type == kEndBlock) {
                    if (nested == 0) break;
                    --nested;
                    continue;
                }
                if (header.type == kBeginBlock) ++nested;
                Drop(header.length);
            }
            --openBlocks_;
        });
    }

private:
    struct Header {
        std::uint16_t type;
        std::uint32_t length;
        std::uint64_t offset;
    };

    // Runs one operation: refuses a failed stream, checks the stream header
    // first, and leaves the stream failed when the operation throws, since
    // its position is then somewhere inside a value.
    template <class F>
    auto Guarded(const char* expected, F&& f) -> decltype(f()) {
        expected_ = expected;
        if (failed_) throw ReadStreamException(expected, "a stream that has failed", committed_);
        try {
            if (!started_) ReadStreamHeader();
            if constexpr (std::is_void_v<decltype(f())>) {
                f();
                committed_ = pos_;
            } else {
                auto result = f();
                committed_ = pos_;
                return result;
            }
        } catch (...) {
            failed_ = true;
            throw;
        }
    }

    std::uint64_t Available() const noexcept { return pos_ < limit_ ? limit_ - pos_ : 0; }

    void ReadStreamHeader() {
        static const char* const kExpected = "the block-stream header (89 42 4C 4B, version 1)";
        const std::uint64_t offset = pos_;
        if (Available() < kStreamHeaderSize) throw ReadStreamException(kExpected, Bytes(Available()), offset);
        unsigned char header[kStreamHeaderSize];
        Take(header, sizeof header);
        if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
            throw ReadStreamException(kExpected, "other bytes than the block-stream magic", offset);
        if (GetU32(header + 4) != kVersion) throw ReadStreamException(kExpected, "another format version", offset);
        if (GetU64(header + 8) != 0) throw ReadStreamException(kExpected, "non-zero reserved bytes", offset);
        started_ = true;
    }

    // What ReadBytes expects, named only when a check fails.
    struct ExpectedBytes {
        std::uint32_t count;
        std::string Text() const { return "raw bytes of " + Bytes(count); }
    };
    static std::string Text(const char* expected) { return expected; }
    static std::string Text(const ExpectedBytes& expected) { return expected.Text(); }

    // Reads and checks a value header: complete, reserved bits zero, a known
    // type, `wanted` (unless 0), the fixed length of its type, and a payload
    // that ends within the bytes. `expected` (a text, or ExpectedBytes) names
    // what the caller wanted in the exception.
    template <class Expected>
    Header ReadHeader(const Expected& what, std::uint16_t wanted) {
        const std::uint64_t offset = pos_;
        const std::uint64_t available = Available();
        if (available == 0) throw ReadStreamException(Text(what), "the end of the stream", offset);
        if (available < kValueHeaderSize)
            throw ReadStreamException(Text(what), "a value header cut short after " + Bytes(available), offset);
        unsigned char raw[kValueHeaderSize];
        Take(raw, sizeof raw);
        const Header header{GetU16(raw), GetU32(raw + 4), offset};
        if (GetU16(raw + 2) != 0)
            throw ReadStreamException(Text(what), "a value header with non-zero reserved bits", offset);
        if (!IsKnownType(header.type))
            throw ReadStreamException(Text(what), "a value of unknown type " + std::to_string(header.type), offset);
        if (wanted != 0 && header.type != wanted)
            throw ReadStreamException(Text(what), Describe(header.type, header.length), offset);
        const std::int64_t fixed = FixedLength(header.type);
        if (fixed >= 0 && header.length != static_cast<std::uint64_t>(fixed))
            throw ReadStreamException(Text(what),
                                      std::string(TypeName(header.type)) + " with a payload of " +
                                          Bytes(header.length) + " instead of " + Bytes(static_cast<std::uint64_t>(fixed)),
                                      offset);
        if (header.length > Available())
            throw ReadStreamException(Text(what),
                                      Describe(header.type, header.length) + " running past the end (" +
                                          Bytes(Available()) + " left)",
                                      offset);
        return header;
    }

    // One guarded read of a value of `type` with an N-byte payload, decoded.
    template <std::size_t N, class Decode>
    std::invoke_result_t<Decode, const unsigned char*> ReadFixedValue(const char* expected, std::uint16_t type,
                                                                      Decode decode) {
        return Guarded(expected, [&] {
            unsigned char payload[N];
            ReadFixed(type, payload);
            return decode(payload);
        });
    }

    template <std::size_t N>
    void ReadFixed(std::uint16_t type, unsigned char (&payload)[N]) {
        if (TakeWhole(type, N, payload)) return;
        ReadHeader(expected_, type);
        Take(payload, N);
    }

    // The common case in one step: a well-formed value of `type` with a
    // payload of `length` bytes lying whole in the current run. Copies the
    // payload and returns true; returns false, having consumed nothing, for
    // anything else, which the checking path then reads (and names in its
    // exception). A key store is hundreds of thousands of such values.
    bool TakeWhole(std::uint16_t type, std::uint32_t length, unsigned char* payload) {
        const std::uint64_t total = kValueHeaderSize + std::uint64_t{length};
        if (static_cast<std::uint64_t>(end_ - cur_) < total || Available() < total) return false;
        if (GetU16(cur_) != type || GetU16(cur_ + 2) != 0 || GetU32(cur_ + 4) != length) return false;
        if (length != 0) std::memcpy(payload, cur_ + kValueHeaderSize, length);
        cur_ += total;
        pos_ += total;
        return true;
    }

    // Copies the next `n` bytes, which the checks have found to lie within
    // the limit; only a file that shrank meanwhile runs out.
    void Take(unsigned char* out, std::size_t n) {
        while (n != 0) {
            if (cur_ == end_) {
                const std::size_t threshold = source_->DirectThreshold();
                if (threshold != 0 && n >= threshold && source_->ReadDirect(out, n)) {
                    pos_ += n;
                    return;
                }
                Refill();
            }
            const std::size_t k = std::min(n, static_cast<std::size_t>(end_ - cur_));
            std::memcpy(out, cur_, k);
            cur_ += k;
            out += k;
            n -= k;
            pos_ += k;
        }
    }

    void Drop(std::uint64_t n) {
        while (n != 0) {
            if (cur_ == end_) {
                const std::size_t threshold = source_->DirectThreshold();
                if (threshold != 0 && n >= threshold && source_->SkipDirect(n)) {
                    pos_ += n;
                    return;
                }
                Refill();
            }
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - cur_));
            cur_ += k;
            n -= k;
            pos_ += k;
        }
    }

    void Refill() {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        if (!source_->Next(data, size))
            throw ReadStreamException(expected_, "the end of the data (the file shrank while it was read)", pos_);
        cur_ = data;
        end_ = data + size;
    }

    std::unique_ptr<Source> source_;
    // Current run of bytes, and the offset of cur_.
    const unsigned char* cur_ = nullptr;
    const unsigned char* end_ = nullptr;
    std::uint64_t pos_;
    // The end of the last operation that succeeded.
    std::uint64_t committed_;
    std::uint64_t limit_;
    std::uint64_t openBlocks_ = 0;
    const char* expected_ = "";
    bool started_ = false;
    bool failed_ = false;
};

// When memory for the stream is lacking, `source` is destroyed with what it
// took over.
ReadBlockStream* MakeStream(std::unique_ptr<Source> source) noexcept {
    auto* stream = new (std::nothrow) ReadStream(std::move(source));
    return stream;
}

}  // namespace

ReadBlockStream* GetReadBlockStreamFromFile(VFileSystem::ReadableFilePtr& fileHolder) {
    if (!fileHolder) ThrowInvalidArgument("no file to read the stream from");
    const std::int64_t start = fileHolder->GetPosition();
    const std::int64_t size = fileHolder->GetSize();
    std::unique_ptr<VDataType::Binary> buffer;
    try {
        buffer.reset(VDataType::CreateBinary(FileSource::kBufferSize, nullptr));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::unique_ptr<FileSource> source(new (std::nothrow) FileSource(buffer.get(), start, size));
    if (!source) return nullptr;
    buffer.release();
    FileSource* file = source.get();
    ReadBlockStream* stream = MakeStream(std::move(source));
    if (stream != nullptr) file->Adopt(fileHolder);
    return stream;
}

ReadBlockStream* ConvertBinaryCollection2ReadBlockStream(VDataType::BinaryCollection* collection,
                                                         VBase::MemoryContract*) {
    if (collection == nullptr) ThrowInvalidArgument("no collection to read the stream from");
    std::unique_ptr<Source> source(new (std::nothrow) CollectionSource(collection));
    if (!source) {
        collection->Release();
        return nullptr;
    }
    return MakeStream(std::move(source));
}

ReadBlockStream* ConvertBinary2ReadBlockStream(VDataType::Binary* data, VBase::MemoryContract*) {
    if (data == nullptr) ThrowInvalidArgument("no Binary to read the stream from");
    std::unique_ptr<Source> source(new (std::nothrow) BinarySource(data));
    if (!source) {
        delete data;
        return nullptr;
    }
    return MakeStream(std::move(source));
}

}  // namespace VSerialization
