// Write block streams over memory, growing under a memory contract.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "services/VSerialization.h"
#include "platform/Memory.h"
#include "services/serialization/BlockFormat.h"
#include "services/serialization/WriteStreamBase.h"

namespace VSerialization {

WriteBlockStream::~WriteBlockStream() = default;

namespace {

using namespace detail;

// Over memory, in segments that are never moved: growing the stream adds a
// segment and copies nothing, so writing n bytes touches each byte once
// (one contiguous buffer grown by doubling copies every byte again on each
// growth, and first-touch page faults on every new buffer made that cost
// more than the encryption of the same bytes). Each segment is wiped before
// it is freed: the key store's plaintext passes through here.
class MemoryWriteStream final : public WriteStreamBase {
public:
    explicit MemoryWriteStream(VBase::MemoryContract* contract) noexcept : contract_(contract) {}
    ~MemoryWriteStream() override { FreeSegments(); }

    // Takes room for and writes the stream header. Throws when the contract
    // or the heap refuses.
    void Start() {
        unsigned char header[kStreamHeaderSize];
        PutStreamHeader(header);
        Append(header, sizeof header, nullptr, 0);
    }

    VDataType::Binary* GetContents() override {
        VDataType::Binary* contents = nullptr;
        try {
            contents = VDataType::CreateBinary(size_, nullptr);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        unsigned char* out = contents->GetData();
        for (const Segment& segment : segments_) {
            if (segment.used != 0) std::memcpy(out, segment.data, segment.used);
            out += segment.used;
        }
        return contents;
    }

    void Release() override { delete this; }

protected:
    void PutValue(std::uint16_t type, const void* payload, std::uint32_t length) override {
        unsigned char header[kValueHeaderSize];
        PutValueHeader(header, type, length);
        Append(header, sizeof header, payload, length);
    }

private:
    struct Segment {
        unsigned char* data;
        std::size_t capacity;
        std::size_t used;
    };

    // Small values arrive by the hundred thousand, so capacity grows
    // geometrically (few requests to the contract, few segments); past
    // kMaxStep it grows by that much at a time, so that the room reserved
    // beyond the last value stays modest for very large streams.
    static constexpr std::size_t kMinStep = 256;
    static constexpr std::size_t kMaxStep = std::size_t{16} << 20;

    std::size_t Room() const noexcept {
        return segments_.empty() ? 0 : segments_.back().capacity - segments_.back().used;
    }

    // Appends `a` then `b`, all or nothing: room for both is made first.
    void Append(const void* a, std::size_t aSize, const void* b, std::size_t bSize) {
        const std::size_t total = aSize + bSize;
        const std::size_t room = Room();
        if (room < total) Grow(total - room);
        Copy(static_cast<const unsigned char*>(a), aSize);
        if (bSize != 0) Copy(static_cast<const unsigned char*>(b), bSize);
        size_ += total;
    }

    // Copies into the room that Append made: what is left of the segment
    // before the last (when Grow just added one), then the last.
    void Copy(const unsigned char* p, std::size_t n) {
        while (n != 0) {
            Segment& segment = segments_.size() >= 2 && !Full(segments_[segments_.size() - 2])
                                   ? segments_[segments_.size() - 2]
                                   : segments_.back();
            const std::size_t k = std::min(n, segment.capacity - segment.used);
            std::memcpy(segment.data + segment.used, p, k);
            segment.used += k;
            p += k;
            n -= k;
        }
    }

    static bool Full(const Segment& segment) noexcept { return segment.used == segment.capacity; }

    // Adds a segment of at least `needed` bytes.
    void Grow(std::size_t needed) {
        const std::size_t preferred = std::max({needed, kMinStep, std::min(capacity_, kMaxStep)});
        std::size_t extra = preferred;
        if (!Request(extra)) {
            // A tight contract may still grant exactly what this value needs.
            extra = needed;
            if (needed == preferred || !Request(extra)) ThrowNotEnoughMemory(needed, true);
        }
        try {
            segments_.reserve(segments_.size() + 1);
        } catch (const std::bad_alloc&) {
            ThrowNotEnoughMemory(extra, false);
        }
        auto* fresh = static_cast<unsigned char*>(std::malloc(extra));
        if (fresh == nullptr) ThrowNotEnoughMemory(extra, false);
        segments_.push_back(Segment{fresh, extra, 0});
        capacity_ += extra;
        Commit(extra);
    }

    // The contract counts in 32-bit amounts; a larger amount is asked for in
    // pieces, and counts as granted only when every piece is.
    bool Request(std::uint64_t bytes) {
        if (contract_ == nullptr) return true;
        for (std::uint64_t left = bytes; left != 0;) {
            const auto piece = static_cast<std::uint32_t>(std::min(left, kMaxU32));
            if (contract_->Request(piece) != 0) return false;
            left -= piece;
        }
        return true;
    }
    void Commit(std::uint64_t bytes) {
        if (contract_ == nullptr) return;
        for (std::uint64_t left = bytes; left != 0;) {
            const auto piece = static_cast<std::uint32_t>(std::min(left, kMaxU32));
            contract_->Commit(piece);
            left -= piece;
        }
    }

    void FreeSegments() noexcept {
        // Only the bytes written ever held data.
        for (Segment& segment : segments_) {
            platform::Wipe(segment.data, segment.used);
            std::free(segment.data);
        }
        segments_.clear();
    }

    VBase::MemoryContract* contract_;
    std::vector<Segment> segments_;
    std::size_t size_ = 0;      // bytes written
    std::size_t capacity_ = 0;  // bytes of all segments
};

}  // namespace

WriteBlockStream* CreateSafeWriteBlockStream(VBase::MemoryContract* contract, std::uint16_t version) {
    CheckVersion(version);
    auto* stream = new (std::nothrow) MemoryWriteStream(contract);
    if (stream == nullptr) return nullptr;
    try {
        stream->Start();
    } catch (const VBase::Message&) {
        // Only a refused or failed allocation can stop Start.
        delete stream;
        return nullptr;
    }
    return stream;
}

}  // namespace VSerialization
