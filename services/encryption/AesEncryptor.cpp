// The AES encryptor of the version 3 container:
//
//   0            3      4        28             60
//   +------------+------+--------+--------------+---------+-----+--------------+
//   | C3 56 4B   | kind | salt   | commitment   | chunk 0 | ... | final chunk  |
//   +------------+------+--------+--------------+---------+-----+--------------+
//                        \____ Cobblestone-256 body, context = the 4 bytes ____/
//
// kind 01: buffer encryption, 02: file encryption. Cobblestone.h describes the
// body.

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "FileSystem/File.h"
#include "services/VEncryptor.h"
#include "services/encryption/Cobblestone.h"
#include "services/encryption/Errors.h"

namespace VEncryptor {

namespace {

using detail::ByteView;
using detail::Cobblestone;

constexpr std::size_t kPreambleSize = 4;
constexpr unsigned char kMagic[3] = {0xC3, 0x56, 0x4B};
constexpr unsigned char kKindBuffer = 0x01;
constexpr unsigned char kKindFile = 0x02;
constexpr std::size_t kContainerHeaderSize = kPreambleSize + Cobblestone::kHeaderSize;

constexpr std::size_t kMaxChunkSize = 1048576;

// Files move in units of up to 16 chunks (256 KiB of plaintext): few system
// calls, and the two buffers of a call are allocated once, never per chunk.
// Larger units measured slower: buffers of 1 MiB and more are fresh mmapped
// memory on every call (page faults, and a wipe of every page) and no longer
// stay in the L2 cache between the read, the encryption and the write.
constexpr std::size_t kChunksPerUnit = 16;

// The chunks per unit for an input with `remaining` bytes of `chunkBytes`
// each: one more than the input holds, so that a small input is read by one
// short read into buffers no larger than it needs (fresh memory costs page
// faults and a wipe of every byte), at most kChunksPerUnit. The read loops
// stay correct if the input grows meanwhile: a unit is always whole chunks.
std::size_t ChunksPerUnit(std::int64_t remaining, std::size_t chunkBytes) {
    if (remaining <= 0) return 1;
    const std::uint64_t chunks = static_cast<std::uint64_t>(remaining) / chunkBytes + 1;
    return chunks < kChunksPerUnit ? static_cast<std::size_t>(chunks) : kChunksPerUnit;
}

bool IsPreamble(const unsigned char* p) {
    return std::memcmp(p, kMagic, sizeof kMagic) == 0 && (p[3] == kKindBuffer || p[3] == kKindFile);
}

using BinaryPtr = std::unique_ptr<VDataType::Binary>;

// Cuts `output` back to `start` after a failed operation. A failure of the cut
// itself is dropped: the caller learns of the first failure, and a file that
// could not be cut is left to its owner's close mode.
void CutBack(VFileSystem::WriteableFile& output, std::int64_t start) noexcept {
    try {
        output.SetPosition(start);
        output.Truncate();
    } catch (...) {
    }
}

class AesEncryptor final : public AESEncryptorDecryptor {
public:
    explicit AesEncryptor(std::unique_ptr<Cobblestone> cobblestone) : cobblestone_(std::move(cobblestone)) {}

    void EncryptFile(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) override;
    unsigned char* EncryptBuffer(const void* data, std::size_t size, std::size_t* outLength) override;
    void DecryptFile(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) override;
    unsigned char* DecryptBuffer(const void* data, std::size_t size, std::size_t* outLength) override;
    std::size_t GetMaxChunkSize() const override { return kMaxChunkSize; }

private:
    void EncryptFileBody(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output);
    void DecryptFileBody(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output);

    std::unique_ptr<Cobblestone> cobblestone_;
};

unsigned char* AesEncryptor::EncryptBuffer(const void* data, std::size_t size, std::size_t* outLength) {
    if (outLength == nullptr) return nullptr;
    *outLength = 0;
    if (data == nullptr && size != 0) return nullptr;
    std::size_t bodySize = 0;
    if (!Cobblestone::SealedSize(size, &bodySize) || bodySize > SIZE_MAX - kPreambleSize) return nullptr;
    const std::size_t total = kPreambleSize + bodySize;
    auto* out = static_cast<unsigned char*>(std::malloc(total));
    if (out == nullptr) return nullptr;

    std::memcpy(out, kMagic, sizeof kMagic);
    out[3] = kKindBuffer;
    unsigned char salt[Cobblestone::kSaltSize];
    if (RAND_bytes(salt, sizeof salt) != 1 ||
        !cobblestone_->Seal(salt, ByteView(out, kPreambleSize),
                            ByteView(static_cast<const unsigned char*>(data), size), out + kPreambleSize)) {
        std::free(out);
        return nullptr;
    }
    *outLength = total;
    return out;
}

unsigned char* AesEncryptor::DecryptBuffer(const void* data, std::size_t size, std::size_t* outLength) {
    if (outLength == nullptr) return nullptr;
    *outLength = 0;
    const auto* in = static_cast<const unsigned char*>(data);
    if (in == nullptr || size < kPreambleSize || !IsPreamble(in)) return nullptr;
    std::size_t plainSize = 0;
    if (!Cobblestone::PlaintextSize(size - kPreambleSize, &plainSize)) return nullptr;
    // One byte at least, so that an empty plaintext is a non-null success.
    auto* out = static_cast<unsigned char*>(std::malloc(plainSize == 0 ? 1 : plainSize));
    if (out == nullptr) return nullptr;
    if (!cobblestone_->Open(ByteView(in, kPreambleSize), ByteView(in + kPreambleSize, size - kPreambleSize), out)) {
        // Open has wiped whatever it decrypted.
        std::free(out);
        return nullptr;
    }
    *outLength = plainSize;
    return out;
}

void AesEncryptor::EncryptFile(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) {
    const std::int64_t start = output.GetPosition();
    try {
        EncryptFileBody(input, output);
    } catch (...) {
        CutBack(output, start);
        throw;
    }
}

void AesEncryptor::EncryptFileBody(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) {
    const std::size_t chunks = ChunksPerUnit(input.GetSize() - input.GetPosition(), Cobblestone::kChunkSize);
    const std::size_t plainUnit = chunks * Cobblestone::kChunkSize;
    BinaryPtr plain(VDataType::CreateBinary(plainUnit, nullptr));
    std::unique_ptr<unsigned char[]> sealed(new unsigned char[kContainerHeaderSize + chunks * Cobblestone::kSealedChunkSize]);

    unsigned char* out = sealed.get();
    std::memcpy(out, kMagic, sizeof kMagic);
    out[3] = kKindFile;
    unsigned char salt[Cobblestone::kSaltSize];
    if (RAND_bytes(salt, sizeof salt) != 1 ||
        !cobblestone_->BeginSeal(salt, ByteView(out, kPreambleSize), out + kPreambleSize)) {
        detail::ThrowBadEncryption(detail::kEncryptionFailed);
    }
    // The header goes out with the first unit.
    std::size_t pending = kContainerHeaderSize;
    for (;;) {
        // A short read means the end of the input.
        const std::size_t n = input.Read(plain.get(), plainUnit);
        const bool last = n < plainUnit;
        const unsigned char* in = plain->GetData();
        std::size_t done = 0;
        // A full chunk is never the final one; the final chunk is what is left
        // at the end, possibly nothing.
        while (n - done >= Cobblestone::kChunkSize || (last && !cobblestone_->IsComplete())) {
            const std::size_t size = std::min(Cobblestone::kChunkSize, n - done);
            if (!cobblestone_->SealChunk(in + done, size, out + pending)) {
                detail::ThrowBadEncryption(detail::kEncryptionFailed);
            }
            done += size;
            pending += size + Cobblestone::kTagSize;
        }
        output.Write(out, pending);
        pending = 0;
        if (last) break;
    }
}

void AesEncryptor::DecryptFile(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) {
    const std::int64_t start = output.GetPosition();
    try {
        DecryptFileBody(input, output);
    } catch (...) {
        CutBack(output, start);
        throw;
    }
}

void AesEncryptor::DecryptFileBody(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) {
    const std::int64_t remaining = input.GetSize() - input.GetPosition();
    const std::size_t chunks = ChunksPerUnit(remaining - static_cast<std::int64_t>(kContainerHeaderSize),
                                             Cobblestone::kSealedChunkSize);
    const std::size_t sealedUnit = chunks * Cobblestone::kSealedChunkSize;
    BinaryPtr sealed(VDataType::CreateBinary(sealedUnit, nullptr));
    // Binary wipes its bytes when destroyed: this one holds plaintext.
    BinaryPtr plain(VDataType::CreateBinary(chunks * Cobblestone::kChunkSize, nullptr));

    if (input.Read(sealed.get(), kContainerHeaderSize) < kContainerHeaderSize || !IsPreamble(sealed->GetData())) {
        detail::ThrowBadDecryption(detail::kFileDecryptionFailed);
    }
    unsigned char preamble[kPreambleSize];
    std::memcpy(preamble, sealed->GetData(), kPreambleSize);
    if (!cobblestone_->BeginOpen(sealed->GetData() + kPreambleSize, ByteView(preamble, kPreambleSize))) {
        detail::ThrowBadDecryption(detail::kFileDecryptionFailed);
    }
    do {
        const std::size_t n = input.Read(sealed.get(), sealedUnit);
        const bool last = n < sealedUnit;
        // Only the final chunk is shorter than a full one, and it holds its
        // tag at least: the end of the input must fall inside it. A unit
        // ending exactly on a chunk boundary at the end means the final chunk
        // was cut off.
        if (last && n % Cobblestone::kSealedChunkSize < Cobblestone::kTagSize) {
            detail::ThrowBadDecryption(detail::kFileDecryptionFailed);
        }
        const unsigned char* in = sealed->GetData();
        unsigned char* out = plain->GetData();
        std::size_t done = 0;
        std::size_t produced = 0;
        while (done < n) {
            const std::size_t size = std::min(Cobblestone::kSealedChunkSize, n - done);
            if (!cobblestone_->OpenChunk(in + done, size, out + produced)) {
                detail::ThrowBadDecryption(detail::kFileDecryptionFailed);
            }
            done += size;
            produced += size - Cobblestone::kTagSize;
        }
        output.Write(out, produced);
    } while (!cobblestone_->IsComplete());
}

}  // namespace

AESEncryptorDecryptor* CreateAESEncryptorDecryptor(const unsigned char* key, std::size_t keyLength,
                                                   AESEncryptionVersion version) {
    if (version != AES_ENCRYPTION_VERSION_3) return nullptr;
    auto cobblestone = Cobblestone::Create(key, keyLength);
    if (!cobblestone) return nullptr;
    return new (std::nothrow) AesEncryptor(std::move(cobblestone));
}

}  // namespace VEncryptor
