#include "services/encryption/ContainerStream.h"

#include <cstring>
#include <limits>

namespace VEncryptor::detail {

namespace {

constexpr unsigned char kMagic[3] = {0xC3, 0x56, 0x4B};

}  // namespace

std::unique_ptr<ContainerStream> ContainerStream::Create(const unsigned char* key, std::size_t keyLength) {
    auto cobblestone = Cobblestone::Create(key, keyLength);
    if (!cobblestone) return nullptr;
    return std::unique_ptr<ContainerStream>(new ContainerStream(std::move(cobblestone)));
}

ContainerStream::~ContainerStream() = default;

bool ContainerStream::SealedSize(std::size_t size, bool last, std::size_t* sealed) {
    const std::size_t full = size / kChunkSize;
    const std::size_t rest = size % kChunkSize;
    if (!last && rest != 0) return false;
    const std::size_t tail = last ? rest + kTagSize : 0;
    if (full > (std::numeric_limits<std::size_t>::max() - tail) / kSealedChunkSize) return false;
    *sealed = full * kSealedChunkSize + tail;
    return true;
}

bool ContainerStream::PlaintextSize(std::size_t sealed, bool last, std::size_t* size) {
    const std::size_t rest = sealed % kSealedChunkSize;
    // The final chunk holds its tag at least; a piece without one holds none.
    if (last ? rest < kTagSize : rest != 0) return false;
    *size = sealed / kSealedChunkSize * kChunkSize + (last ? rest - kTagSize : 0);
    return true;
}

bool ContainerStream::IsPreamble(const unsigned char* p, ContainerKind kind) {
    return std::memcmp(p, kMagic, sizeof kMagic) == 0 && p[3] == static_cast<unsigned char>(kind);
}

bool ContainerStream::SetContext(ContainerKind kind, ByteView contextTail) {
    if (contextTail.size() > kMaxContextTail) return false;
    std::memcpy(context_, kMagic, sizeof kMagic);
    context_[3] = static_cast<unsigned char>(kind);
    if (!contextTail.empty()) std::memcpy(context_ + kPreambleSize, contextTail.data(), contextTail.size());
    contextSize_ = kPreambleSize + contextTail.size();
    return true;
}

bool ContainerStream::BeginSeal(ContainerKind kind, ByteView contextTail, unsigned char* header) {
    unsigned char salt[Cobblestone::kSaltSize];
    if (!Crypto().Random(salt, sizeof salt)) return false;
    return BeginSealWithSalt(kind, contextTail, salt, header);
}

bool ContainerStream::BeginSealWithSalt(ContainerKind kind, ByteView contextTail, const unsigned char* salt,
                                        unsigned char* header) {
    if (!SetContext(kind, contextTail)) return false;
    std::memcpy(header, context_, kPreambleSize);
    return cobblestone_->BeginSeal(salt, Context(), header + kPreambleSize);
}

bool ContainerStream::Seal(const unsigned char* in, std::size_t size, bool last, unsigned char* out) {
    if (!last && size % kChunkSize != 0) return false;
    std::size_t done = 0;
    // A full chunk is never the final one: a last piece that is a multiple
    // of the chunk size ends with an empty final chunk.
    for (; size - done >= kChunkSize; done += kChunkSize, out += kSealedChunkSize) {
        if (!cobblestone_->SealChunk(in + done, kChunkSize, out)) return false;
    }
    return !last || cobblestone_->SealChunk(in + done, size - done, out);
}

bool ContainerStream::BufferPlaintextSize(std::size_t size, std::size_t* plain) {
    return size >= kHeaderSize && PlaintextSize(size - kHeaderSize, true, plain);
}

bool ContainerStream::OpenBuffer(const unsigned char* in, std::size_t size, unsigned char* out) {
    return BeginOpen(ContainerKind::kBuffer, ByteView(), in) && Open(in + kHeaderSize, size - kHeaderSize, true, out);
}

bool ContainerStream::BeginOpen(ContainerKind kind, ByteView contextTail, const unsigned char* header) {
    if (!IsPreamble(header, kind) || !SetContext(kind, contextTail)) return false;
    return cobblestone_->BeginOpen(header + kPreambleSize, Context());
}

bool ContainerStream::Open(const unsigned char* in, std::size_t size, bool last, unsigned char* out) {
    std::size_t plainSize = 0;
    if (!PlaintextSize(size, last, &plainSize)) {
        // A chunk shorter than a tag ends the message: no later piece may be
        // taken for this one's successor.
        cobblestone_->OpenChunk(in, 0, out);
        return false;
    }
    std::size_t done = 0;
    std::size_t produced = 0;
    while (done < size) {
        const std::size_t n = size - done < kSealedChunkSize ? size - done : kSealedChunkSize;
        // Only the last piece can end with a chunk shorter than a full one
        // (PlaintextSize checked that), so only it can hold the final chunk.
        if (!cobblestone_->OpenChunk(in + done, n, out + produced)) {
            if (plainSize != 0) platform::Wipe(out, plainSize);
            cobblestone_->OpenChunk(in, 0, out);
            return false;
        }
        done += n;
        produced += n - kTagSize;
    }
    return true;
}

}  // namespace VEncryptor::detail
