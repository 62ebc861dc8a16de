// Write block streams over memory, growing under a memory contract.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "services/VSerialization.h"
#include "services/serialization/BlockFormat.h"
#include "services/serialization/WriteStreamBase.h"

namespace VSerialization {

WriteBlockStream::~WriteBlockStream() = default;

namespace {

using namespace format;

// Over memory. The buffer is grown by hand rather than by std::vector so that
// the old buffer is wiped before it is freed: the key store's plaintext passes
// through here.
class MemoryWriteStream final : public WriteStreamBase {
public:
    explicit MemoryWriteStream(VBase::MemoryContract* contract) noexcept : contract_(contract) {}
    ~MemoryWriteStream() override { FreeBuffer(); }

    // Takes room for and writes the stream header. Throws when the contract
    // or the heap refuses.
    void Start() {
        Grow(kStreamHeaderSize);
        PutStreamHeader(data_);
        size_ = kStreamHeaderSize;
    }

    VDataType::Binary* GetContents() override {
        try {
            return VDataType::CreateBinary(data_, size_, nullptr);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    void Release() override { delete this; }

protected:
    void PutValue(std::uint16_t type, const void* payload, std::uint32_t length) override {
        const std::size_t total = kValueHeaderSize + length;
        if (capacity_ - size_ < total) Grow(total - (capacity_ - size_));
        unsigned char* out = data_ + size_;
        PutValueHeader(out, type, length);
        if (length != 0) std::memcpy(out + kValueHeaderSize, payload, length);
        size_ += total;
    }

private:
    // Small values arrive by the hundred thousand, so capacity grows
    // geometrically (linear total cost); the step is capped so that one
    // request to the contract stays modest for very large streams.
    static constexpr std::size_t kMinStep = 256;
    static constexpr std::size_t kMaxStep = std::size_t{1} << 30;

    // Adds at least `needed` bytes of capacity.
    void Grow(std::size_t needed) {
        const std::size_t preferred = std::max({needed, kMinStep, std::min(capacity_, kMaxStep)});
        std::size_t extra = preferred;
        if (!Request(extra)) {
            // A tight contract may still grant exactly what this value needs.
            extra = needed;
            if (needed == preferred || !Request(extra)) ThrowNotEnoughMemory(needed, true);
        }
        if (extra > std::numeric_limits<std::size_t>::max() - capacity_) ThrowNotEnoughMemory(extra, false);
        auto* fresh = static_cast<unsigned char*>(std::malloc(capacity_ + extra));
        if (fresh == nullptr) ThrowNotEnoughMemory(extra, false);
        if (size_ != 0) std::memcpy(fresh, data_, size_);
        FreeBuffer();
        data_ = fresh;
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

    void FreeBuffer() noexcept {
        if (data_ == nullptr) return;
        OPENSSL_cleanse(data_, capacity_);
        std::free(data_);
        data_ = nullptr;
    }

    VBase::MemoryContract* contract_;
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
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
