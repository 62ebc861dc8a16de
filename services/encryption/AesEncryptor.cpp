// The AES encryptor of the version 3 container (ContainerStream.h has the
// byte diagram): kind 01 from buffer encryption, 02 from file encryption.
// Each kind decrypts only through its own operation.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "FileSystem/File.h"
#include "services/VEncryptor.h"
#include "services/encryption/ContainerStream.h"
#include "services/encryption/Errors.h"
#include "services/encryption/FileUnits.h"

namespace VEncryptor {

namespace {

using detail::ByteView;
using detail::ContainerKind;
using detail::ContainerStream;

// Reported by GetMaxChunkSize only; the file operations size their buffers from UnitSchedule
// instead.
constexpr std::size_t kMaxChunkSize = 1048576;

using BinaryPtr = std::unique_ptr<VDataType::Binary>;

// Owns one ContainerStream and runs every operation through it; each seal starts with BeginSeal,
// each file open with BeginOpen, and a buffer open is the single call OpenBuffer.
class AesEncryptor final : public AESEncryptorDecryptor {
public:
    explicit AesEncryptor(std::unique_ptr<ContainerStream> stream) : stream_(std::move(stream)) {}

    void EncryptFile(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) override;
    unsigned char* EncryptBuffer(const void* data, std::size_t size, std::size_t* outLength) override;
    void DecryptFile(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) override;
    unsigned char* DecryptBuffer(const void* data, std::size_t size, std::size_t* outLength) override;
    std::size_t GetMaxChunkSize() const override { return kMaxChunkSize; }

private:
    void EncryptFileBody(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output);
    void DecryptFileBody(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output);

    // Holds the key state; CreateAESEncryptorDecryptor always passes a non-null stream.
    std::unique_ptr<ContainerStream> stream_;
};

unsigned char* AesEncryptor::EncryptBuffer(const void* data, std::size_t size, std::size_t* outLength) {
    // Every failure returns null and leaves *outLength at 0. A result comes from malloc, so the
    // caller releases it with free.
    if (outLength == nullptr) return nullptr;
    *outLength = 0;
    if (data == nullptr && size != 0) return nullptr;
    std::size_t bodySize = 0;
    // The whole plaintext is sealed as one last piece. The sum with the header size is checked so
    // that total cannot wrap.
    if (!ContainerStream::SealedSize(size, true, &bodySize) || bodySize > SIZE_MAX - ContainerStream::kHeaderSize) {
        return nullptr;
    }
    const std::size_t total = ContainerStream::kHeaderSize + bodySize;
    auto* out = static_cast<unsigned char*>(std::malloc(total));
    if (out == nullptr) return nullptr;
    // BeginSeal fills the header at out, and Seal writes the body right behind it.
    if (!stream_->BeginSeal(ContainerKind::kBuffer, ByteView(), out) ||
        !stream_->Seal(static_cast<const unsigned char*>(data), size, true, out + ContainerStream::kHeaderSize)) {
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
    std::size_t plainSize = 0;
    // The plaintext length follows from the container size alone, so a size it refuses returns
    // null before any allocation.
    if (in == nullptr || !ContainerStream::BufferPlaintextSize(size, &plainSize)) return nullptr;
    // One byte at least, so that an empty plaintext is a non-null success.
    auto* out = static_cast<unsigned char*>(std::malloc(plainSize == 0 ? 1 : plainSize));
    if (out == nullptr) return nullptr;
    if (!stream_->OpenBuffer(in, size, out)) {
        // Open has wiped whatever it decrypted.
        std::free(out);
        return nullptr;
    }
    *outLength = plainSize;
    return out;
}

void AesEncryptor::EncryptFile(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) {
    // The mark is taken before anything is written; on any exception CutBack runs, and the
    // exception is then rethrown unchanged.
    detail::OutputMark mark(output);
    try {
        EncryptFileBody(input, output);
    } catch (...) {
        mark.CutBack();
        throw;
    }
}

void AesEncryptor::EncryptFileBody(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) {
    detail::UnitSchedule unit;
    BinaryPtr plain;
    std::unique_ptr<unsigned char[]> sealed;
    const auto allocate = [&] {
        // Both buffers are sized from the same chunk count; the sealed one also has room for the
        // header in front.
        plain.reset(VDataType::CreateBinary(unit.Chunks() * ContainerStream::kChunkSize, nullptr));
        sealed.reset(new unsigned char[ContainerStream::kHeaderSize + unit.Chunks() * ContainerStream::kSealedChunkSize]);
    };
    allocate();
    if (!stream_->BeginSeal(ContainerKind::kFile, ByteView(), sealed.get())) {
        detail::ThrowBadEncryption(detail::kEncryptionFailed);
    }
    // The header goes out with the first unit.
    std::size_t pending = ContainerStream::kHeaderSize;
    // Each pass reads, seals and writes one unit. An input whose length is a multiple of the unit
    // ends with a 0-byte read, which is sealed as an empty last piece, so a P-byte input with a
    // P-byte unit takes two passes.
    for (;;) {
        const std::size_t plainUnit = unit.Chunks() * ContainerStream::kChunkSize;
        // A short read means the end of the input.
        const std::size_t n = input.Read(plain.get(), plainUnit);
        const bool last = n < plainUnit;
        std::size_t size = 0;
        if (!ContainerStream::SealedSize(n, last, &size) ||
            !stream_->Seal(plain->GetData(), n, last, sealed.get() + pending)) {
            detail::ThrowBadEncryption(detail::kEncryptionFailed);
        }
        // pending is kHeaderSize only on the first pass, so the header and the first sealed unit
        // go out in one Write.
        output.Write(sealed.get(), pending + size);
        pending = 0;
        if (last) break;
        // Buffers are reallocated only after the first Write, so the header in the old sealed
        // buffer is no longer needed.
        if (unit.Grow()) allocate();
    }
}

void AesEncryptor::DecryptFile(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) {
    detail::OutputMark mark(output);
    try {
        DecryptFileBody(input, output);
    } catch (...) {
        mark.CutBack();
        throw;
    }
}

void AesEncryptor::DecryptFileBody(VFileSystem::ReadableFile& input, VFileSystem::WriteableFile& output) {
    detail::UnitSchedule unit;
    BinaryPtr sealed;
    // Binary wipes its bytes when destroyed: this one holds plaintext.
    BinaryPtr plain;
    const auto allocate = [&] {
        sealed.reset(VDataType::CreateBinary(unit.Chunks() * ContainerStream::kSealedChunkSize, nullptr));
        plain.reset(VDataType::CreateBinary(unit.Chunks() * ContainerStream::kChunkSize, nullptr));
    };
    allocate();
    // The header is read on its own first; a short file, or a header BeginOpen refuses (a buffer
    // container included), fails before any output is written.
    if (input.Read(sealed.get(), ContainerStream::kHeaderSize) < ContainerStream::kHeaderSize ||
        !stream_->BeginOpen(ContainerKind::kFile, ByteView(), sealed->GetData())) {
        detail::ThrowBadDecryption(detail::kFileDecryptionFailed);
    }
    for (;;) {
        const std::size_t sealedUnit = unit.Chunks() * ContainerStream::kSealedChunkSize;
        const std::size_t n = input.Read(sealed.get(), sealedUnit);
        // Only the final chunk is shorter than a full one, so the end of the
        // input must fall inside it; Open refuses any other length.
        const bool last = n < sealedUnit;
        std::size_t produced = 0;
        // PlaintextSize gives the number of bytes that Open produces from n sealed bytes, and that
        // number is the length passed to Write.
        if (!ContainerStream::PlaintextSize(n, last, &produced) ||
            !stream_->Open(sealed->GetData(), n, last, plain->GetData())) {
            detail::ThrowBadDecryption(detail::kFileDecryptionFailed);
        }
        output.Write(plain->GetData(), produced);
        if (last) break;
        if (unit.Grow()) allocate();
    }
}

}  // namespace

AESEncryptorDecryptor* CreateAESEncryptorDecryptor(const unsigned char* key, std::size_t keyLength,
                                                   AESEncryptionVersion version) {
    // Only version 3 is built. Another version, a key that Create refuses, or a failed nothrow new
    // returns null; in the last case the unique_ptr destroys the stream.
    if (version != AES_ENCRYPTION_VERSION_3) return nullptr;
    auto stream = ContainerStream::Create(key, keyLength);
    if (!stream) return nullptr;
    return new (std::nothrow) AesEncryptor(std::move(stream));
}

}  // namespace VEncryptor
