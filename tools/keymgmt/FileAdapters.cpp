/*
 * Carries bytes between the library's file interface and the tool's own byte sources and sinks.
 * SinkFile and SourceFile reduce the library's Write and Read calls to Put and Take on raw bytes.
 * LayoutSource wraps a file in a layout: a marker, then for a known size a size value, then pieces
 * each led by a raw-bytes value header, and for an unknown size a byte count after the last piece.
 * LayoutUnpacker checks and strips that layout as bytes are written to it, handing the file's
 * bytes to its callback. QueuedOutput hands full buffers to a writer thread, so filling one buffer
 * and writing the other overlap.
 */
#include "tools/keymgmt/FileAdapters.h"


#include <algorithm>
#include <cstring>

#include "tools/keymgmt/HostOs.h"

namespace keymgmt {
namespace {

constexpr std::size_t kStreamHeaderSize = 16;
constexpr std::size_t kValueHeaderSize = 8;
constexpr std::uint16_t kNarrowString = 7;
constexpr std::uint16_t kU64 = 6;
constexpr std::uint16_t kRawBytes = 8;
constexpr unsigned char kStreamHeader[kStreamHeaderSize] = {0x89, 0x42, 0x4C, 0x4B, 1};

// Little-endian: PutLittle(0x0102, 4, out) gives 02 01 00 00, and GetLittle reads from the highest
// byte down to rebuild 0x0102.
void PutLittle(std::uint64_t value, std::size_t size, unsigned char* out) {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t GetLittle(const unsigned char* in, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = value << 8 | in[i];
    return value;
}

// Every value header is 8 bytes: the type as 4 bytes, then the length as 4 bytes, both
// little-endian.
void PutValueHeader(std::uint16_t type, std::uint32_t length, unsigned char* out) {
    PutLittle(type, 4, out);
    PutLittle(length, 4, out + 4);
}

// The size of the piece that starts `remaining` bytes before the file's end.
std::uint32_t PieceSize(std::uint64_t remaining) {
    // Every piece of a known size but the last is kLayoutPiece long; fewer remaining bytes than
    // that give the short last piece.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kLayoutPiece, remaining));
}

}  // namespace

std::uint64_t LayoutSize(std::uint64_t size) {
    // A known-size layout's length: marker, 16 bytes of size value, an 8-byte header per piece
    // (piece count rounded up), and the file bytes; size 0 gives marker plus 16, with no pieces.
    return kLayoutMarkerSize + 16 + (size + kLayoutPiece - 1) / kLayoutPiece * kValueHeaderSize + size;
}

namespace {

// `open` selects the marker of the unknown-size layout; LayoutUnpacker tells the two forms apart
// by comparing whole markers built here.
void WriteLayoutMarker(bool open, unsigned char out[kLayoutMarkerSize]) {
    constexpr std::size_t kMarkerLength = sizeof kLayoutMarker - 1;
    std::memcpy(out, kStreamHeader, kStreamHeaderSize);
    PutValueHeader(kNarrowString, kMarkerLength, out + kStreamHeaderSize);
    std::memcpy(out + kStreamHeaderSize + kValueHeaderSize, open ? kOpenLayoutMarker : kLayoutMarker, kMarkerLength);
}

// The file's size as a u64 value: after the first layout's marker, or at the
// second layout's end.
void WriteSizeValue(std::uint64_t size, unsigned char out[16]) {
    PutValueHeader(kU64, 8, out);
    PutLittle(size, 8, out + kValueHeaderSize);
}

}  // namespace

// ---------------------------------------------------------------------------

void SinkFile::Write(const void* data, std::uint64_t size) {
    Put(static_cast<const unsigned char*>(data), static_cast<std::size_t>(size));
}

void SinkFile::Write(const char* text, std::size_t length) {
    // A length of 0 takes the text up to its terminating NUL.
    Put(reinterpret_cast<const unsigned char*>(text), length ? length : std::strlen(text));
}

void SinkFile::Write(const std::uint32_t& value) {
    unsigned char bytes[4];
    PutLittle(value, 4, bytes);
    Put(bytes, 4);
}

void SinkFile::Close() {
    // Finish runs at most once; closed_ is set first, so a Finish that throws is not retried by a
    // later Close.
    if (closed_) return;
    closed_ = true;
    Finish();
}

std::size_t SourceFile::Read(VDataType::Binary* buffer, std::size_t maxBytes) {
    buffer->RestoreFullSize();
    const std::size_t full = buffer->GetSize();
    // maxBytes 0 means the whole buffer. E.g. a 4096-byte buffer, maxBytes 100 and Take giving 60:
    // Shorten(4036) leaves 60 bytes.
    const std::size_t size = maxBytes != 0 && maxBytes < full ? maxBytes : full;
    const std::size_t n = Take(buffer->GetData(), size);
    buffer->Shorten(full - n);
    return n;
}

void SourceFile::Read(void* data, std::uint64_t size) {
    // An exact read: fewer bytes than asked means the input is truncated, reported as Corrupt.
    if (Take(static_cast<unsigned char*>(data), static_cast<std::size_t>(size)) != size) {
        throw Failure(Exit::Corrupt, "'" + Narrow(GetName()) + "' ended early", E_FAIL);
    }
}

void SourceFile::Read(std::uint32_t& value) {
    unsigned char bytes[4];
    Read(bytes, sizeof bytes);
    value = static_cast<std::uint32_t>(GetLittle(bytes, 4));
}

// ---------------------------------------------------------------------------

LayoutUnpacker::LayoutUnpacker(Out out, std::string in, Begin begin)
    : SinkFile("plaintext of " + in), out_(std::move(out)), in_(std::move(in)), begin_(std::move(begin)),
      headSize_(kLayoutMarkerSize) {}

void LayoutUnpacker::Put(const unsigned char* data, std::size_t size) {
    // Alternates between collecting header bytes and passing piece bytes to out_; a byte that
    // comes when no header is wanted and no piece is open is surplus after the layout's end.
    while (size > 0) {
        if (headSize_ > 0) {
            const std::size_t n = TakeHead(data, size);
            data += n;
            size -= n;
            continue;
        }
        if (inPiece_ == 0) Damaged("holds more than the file it describes");
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(inPiece_, size));
        out_(data, n);
        data += n;
        size -= n;
        inPiece_ -= n;
        passed_ += n;
        if (inPiece_ == 0) AfterPiece();
    }
}

std::size_t LayoutUnpacker::TakeHead(const unsigned char* data, std::size_t size) {
    // A header may arrive split over several Put calls; head_ gathers it until headSize_ bytes are
    // in, and headSize_ is cleared before HeadDone so that HeadDone can set the next header's
    // size.
    const std::size_t n = std::min(size, headSize_ - headFilled_);
    std::memcpy(head_ + headFilled_, data, n);
    headFilled_ += n;
    if (headFilled_ == headSize_) {
        headSize_ = 0;
        headFilled_ = 0;
        HeadDone();
    }
    return n;
}

void LayoutUnpacker::HeadDone() {
    switch (stage_) {
    case Stage::kMarker: {
        unsigned char expected[kLayoutMarkerSize];
        WriteLayoutMarker(true, expected);
        // The open marker is tried first, then the closed one; anything else is no layout. begin_
        // hears kUnknownSize here for the open form, and the announced size at kSize for the
        // other.
        open_ = std::memcmp(head_, expected, kLayoutMarkerSize) == 0;
        WriteLayoutMarker(false, expected);
        if (!open_ && std::memcmp(head_, expected, kLayoutMarkerSize) != 0) NotALayout();
        if (open_ && begin_) begin_(kUnknownSize);
        stage_ = open_ ? Stage::kPiece : Stage::kSize;
        headSize_ = open_ ? kValueHeaderSize : 16;
        return;
    }
    case Stage::kSize: {
        unsigned char expected[16];
        WriteSizeValue(GetLittle(head_ + kValueHeaderSize, 8), expected);
        // Only the header's type and length (u64, 8) are compared; the 8 value bytes are the size
        // itself and may be anything.
        if (std::memcmp(head_, expected, kValueHeaderSize) != 0) NotALayout();
        size_ = GetLittle(head_ + kValueHeaderSize, 8);
        if (begin_) begin_(size_);
        stage_ = Stage::kPiece;
        // For size 0 AfterPiece asks for no header, so the layout ends here and any further byte
        // is surplus.
        return AfterPiece();
    }
    case Stage::kPiece:
        return PieceHeadDone();
    case Stage::kEnd:
        if (GetLittle(head_, 8) != passed_) Damaged("does not hold the file it describes");
        stage_ = Stage::kDone;
        return;
    case Stage::kDone:
        return;
    }
}

void LayoutUnpacker::PieceHeadDone() {
    unsigned char expected[kValueHeaderSize];
    if (!open_) {
        // Known size: each piece header must give exactly the size PieceSize predicts from what is
        // left; e.g. for kLayoutPiece + 10 bytes, the headers read kLayoutPiece, then 10.
        PutValueHeader(kRawBytes, PieceSize(size_ - passed_), expected);
        if (std::memcmp(head_, expected, kValueHeaderSize) != 0) Damaged("does not hold the file it describes");
        inPiece_ = PieceSize(size_ - passed_);
        return;
    }
    PutValueHeader(kU64, 8, expected);
    // Open form: a u64 header ends the pieces and 8 count bytes follow; any other header must be a
    // raw-bytes header of 1 to kLayoutPiece bytes.
    if (std::memcmp(head_, expected, kValueHeaderSize) == 0) {
        stage_ = Stage::kEnd;
        headSize_ = 8;
        return;
    }
    const auto length = static_cast<std::uint32_t>(GetLittle(head_ + 4, 4));
    PutValueHeader(kRawBytes, length, expected);
    // Only the last piece may be short, so any piece after a short one is damage.
    if (shortPiece_ || length == 0 || length > kLayoutPiece || std::memcmp(head_, expected, kValueHeaderSize) != 0) {
        Damaged("does not hold the file it describes");
    }
    shortPiece_ = length < kLayoutPiece;
    inPiece_ = length;
}

void LayoutUnpacker::AfterPiece() {
    // The first layout ends with its last piece; the second with its size.
    if (open_ || passed_ < size_) headSize_ = kValueHeaderSize;
}

void LayoutUnpacker::Finish() {
    // Input that ended inside the marker or size value is no layout. A header in progress or an
    // unfilled piece means it was cut short; an open layout without its count ends up there too,
    // since AfterPiece left a header wanted.
    if (stage_ == Stage::kMarker || stage_ == Stage::kSize) NotALayout();
    if (headSize_ > 0 || inPiece_ > 0) Damaged("does not hold the file it describes");
}

void LayoutUnpacker::NotALayout() const {
    throw Failure(Exit::Corrupt, "'" + in_ + "' holds a block stream that encrypt-stream did not write (use --raw)",
                  E_FAIL);
}

void LayoutUnpacker::Damaged(const std::string& what) const {
    throw Failure(Exit::Corrupt, "'" + in_ + "' " + what, E_FAIL);
}

// ---------------------------------------------------------------------------

LayoutSource::LayoutSource(Bytes take, std::uint64_t size, const std::string& name)
    : SourceFile(name), take_(std::move(take)), name_(name), open_(size == kUnknownSize), size_(size),
      headSize_(kLayoutMarkerSize) {
    WriteLayoutMarker(open_, head_);
    if (!open_) {
        WriteSizeValue(size, head_ + kLayoutMarkerSize);
        headSize_ += 16;
    }
}

LayoutSource::~LayoutSource() { os::Wipe(piece_.data(), piece_.size()); }

std::size_t LayoutSource::Take(unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    // Gives header bytes, then piece bytes, piece by piece; it returns fewer than `size` only once
    // the layout has ended.
    while (done < size) {
        if (headDone_ < headSize_) {
            const std::size_t n = std::min(size - done, headSize_ - headDone_);
            std::memcpy(data + done, head_ + headDone_, n);
            headDone_ += n;
            done += n;
            EndIfComplete();
            continue;
        }
        if (inPiece_ == 0) {
            if (ended_ || !NextHead()) break;
            continue;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(inPiece_, size - done));
        done += TakeFileBytes(data + done, want);
        EndIfComplete();
    }
    return done;
}

bool LayoutSource::NextHead() {
    headDone_ = 0;
    headSize_ = kValueHeaderSize;
    if (!open_) {
        inPiece_ = PieceSize(size_ - yielded_);
    } else {
        piece_.resize(kLayoutPiece);
        pieceAt_ = 0;
        inPiece_ = 0;
        // Reads until a full piece or an empty read, joining short reads into full pieces, because
        // the unpacker accepts a short piece only as the last one.
        while (inPiece_ < kLayoutPiece) {
            const std::size_t n = take_(piece_.data() + inPiece_, kLayoutPiece - inPiece_);
            if (n == 0) break;
            inPiece_ += n;
        }
        // An empty read at a piece's start ends the open form: the count of bytes given goes out
        // as the final u64 value.
        if (inPiece_ == 0) {
            WriteSizeValue(yielded_, head_);
            headSize_ = 16;
            ended_ = true;
            return true;
        }
    }
    PutValueHeader(kRawBytes, static_cast<std::uint32_t>(inPiece_), head_);
    return true;
}

std::size_t LayoutSource::TakeFileBytes(unsigned char* data, std::size_t size) {
    if (open_) {
        std::memcpy(data, piece_.data() + pieceAt_, size);
        pieceAt_ += size;
    } else if (take_(data, size) != size) {
        Changed();
    }
    inPiece_ -= size;
    yielded_ += size;
    return size;
}

void LayoutSource::EndIfComplete() {
    // A file that grew shows with its last announced byte (an empty one with
    // the layout's size value), not only at a read after the end.
    if (open_ || ended_ || yielded_ != size_ || headDone_ != headSize_) return;
    ended_ = true;
    CheckEnd();
}

void LayoutSource::CheckEnd() {
    // One byte more than announced is a file that grew.
    unsigned char extra;
    if (take_(&extra, 1) != 0) Changed();
}

void LayoutSource::Changed() const {
    throw Failure(Exit::Busy, "'" + name_ + "' changed size while it was read", E_FAIL);
}

// ---------------------------------------------------------------------------

QueuedOutput::QueuedOutput(os::Output& output) : SinkFile(output.Name()), output_(output) {
    filling_.reserve(kBufferSize);
    writing_.reserve(kBufferSize);
    writer_ = std::thread([this] { Run(); });
}

// Stops the thread only: a buffer already handed over is still written, but bytes left in filling_
// are not, so Close (through Finish) must come first for them to reach the output.
QueuedOutput::~QueuedOutput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    writer_.join();
    // The buffers held plaintext when this decrypted.
    os::Wipe(filling_.data(), filling_.capacity());
    // Both wipes cover the capacity, since clear() leaves earlier bytes in place.
    os::Wipe(writing_.data(), writing_.capacity());
}

void QueuedOutput::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // writing_ is written outside the lock; Put touches it only after Drain has seen busy_
        // false, so the two threads never use it at once.
        changed_.wait(lock, [this] { return busy_ || stop_; });
        if (!busy_) return;
        lock.unlock();
        std::exception_ptr error;
        try {
            output_.Write(writing_.data(), writing_.size());
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        writing_.clear();
        busy_ = false;
        // Only the first error is kept, and it stops the thread.
        if (error && !error_) error_ = error;
        changed_.notify_all();
        // After a failure nothing more is written: the caller learns of it
        // at its next write.
        if (error_) stop_ = true;
        if (stop_) return;
    }
}

void QueuedOutput::Drain(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !busy_; });
    // Waits for the buffer in flight; a failure of an earlier write comes out here, at the
    // caller's next full buffer, flush, seek or truncation.
    if (error_) std::rethrow_exception(error_);
}

void QueuedOutput::Put(const unsigned char* data, std::size_t size) {
    position_ += static_cast<std::int64_t>(size);
    while (size > 0) {
        const std::size_t n = std::min(size, kBufferSize - filling_.size());
        filling_.insert(filling_.end(), data, data + n);
        data += n;
        size -= n;
        // A buffer not yet full stays with the caller; only a full one is handed over, once the
        // previous one is written.
        if (filling_.size() < kBufferSize) break;
        std::unique_lock<std::mutex> lock(mutex_);
        Drain(lock);
        filling_.swap(writing_);
        busy_ = true;
        changed_.notify_all();
    }
}

void QueuedOutput::WriteOut(std::unique_lock<std::mutex>& lock) {
    Drain(lock);
    // Drains twice: first the buffer in flight, then the partial one swapped in here, so both are
    // written on return.
    if (!filling_.empty()) {
        filling_.swap(writing_);
        busy_ = true;
        changed_.notify_all();
        Drain(lock);
    }
}

void QueuedOutput::Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    WriteOut(lock);
}

void QueuedOutput::RequirePosition() const {
    if (output_.IsStream()) throw NoPosition();
}

std::int64_t QueuedOutput::GetPosition() {
    RequirePosition();
    return position_;
}

void QueuedOutput::SetPosition(std::int64_t position) {
    RequirePosition();
    std::unique_lock<std::mutex> lock(mutex_);
    // Buffered bytes are written first, so they land at the old position before the seek.
    WriteOut(lock);
    output_.Seek(position);
    position_ = position;
}

void QueuedOutput::Truncate() {
    RequirePosition();
    std::unique_lock<std::mutex> lock(mutex_);
    WriteOut(lock);
    output_.Cut();
}

}  // namespace keymgmt
