// Fuzz target: the AES container of the encryption service, buffer and file
// decryption.
//
// Input: a mode byte, then
//  - mode 0 (sealing): a plaintext (the rest of the input, stretched to a
//    size chosen by the input so that chunk boundaries are reached). It is
//    encrypted as a buffer (kind 01) and as a file (kind 02). Each container
//    has the documented size and preamble, decrypts through its own
//    operation to the plaintext and is refused by the other one (one
//    ciphertext, one path), and is rejected after any change of one byte,
//    after any cut, with a byte added, and under another key; a rejected
//    file decryption leaves the output exactly as it was before it started.
//  - mode 1 (opening): bytes taken as a container (optionally behind a valid
//    preamble). Buffer and file decryption never both accept it; one that
//    accepts gives the same plaintext on a second call, and then rejects any
//    change of one byte (the file output left as it was).

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem/File.h"
#include "FuzzSupport.h"

namespace {

using vtkm_fuzz::Bytes;
using vtkm_fuzz::Input;
using EncryptorPtr = std::unique_ptr<VEncryptor::AESEncryptorDecryptor>;

constexpr std::size_t kChunk = 16384;

EncryptorPtr& Encryptor() {
    static EncryptorPtr encryptor(vtkm_fuzz::NewDataEncryptor());
    return encryptor;
}

EncryptorPtr& OtherEncryptor() {
    static EncryptorPtr encryptor = [] {
        unsigned char key[32];
        std::memcpy(key, vtkm_fuzz::FixedDataKey(), sizeof key);
        key[31] ^= 1;
        return EncryptorPtr(VEncryptor::CreateAESEncryptorDecryptor(key, sizeof key, VEncryptor::AES_ENCRYPTION_VERSION_3));
    }();
    return encryptor;
}

std::size_t ContainerSize(std::size_t plain) { return 4 + 24 + 32 + plain + 16 * (plain / kChunk + 1); }

// Buffer decryption; false (after checking that nothing was handed out) when
// the container is rejected.
bool OpenBuffer(VEncryptor::AESEncryptorDecryptor& e, const Bytes& sealed, Bytes& plain) {
    std::size_t length = 12345;
    unsigned char* out = e.DecryptBuffer(sealed.data(), sealed.size(), &length);
    if (!out) {
        FUZZ_CHECK(length == 0);
        return false;
    }
    plain.assign(out, out + length);
    std::free(out);
    return true;
}

Bytes SealBuffer(const Bytes& plain) {
    std::size_t length = 0;
    unsigned char* out = Encryptor()->EncryptBuffer(plain.data(), plain.size(), &length);
    FUZZ_CHECK(out != nullptr);
    Bytes sealed(out, out + length);
    std::free(out);
    return sealed;
}

// File decryption of `sealed`, placed in the input file behind `inputPrefix`
// (the input positioned after it), into an output that holds `outputPrefix`
// (written from its end). False when the container is rejected, after
// checking that the output holds exactly its prefix again.
bool OpenFile(VEncryptor::AESEncryptorDecryptor& e, const Bytes& sealed, Bytes& plain, const Bytes& inputPrefix,
              const Bytes& outputPrefix) {
    const auto in = vtkm_fuzz::ScratchPath("sealed.in");
    const auto out = vtkm_fuzz::ScratchPath("plain.out");
    Bytes inputBytes = inputPrefix;
    inputBytes.insert(inputBytes.end(), sealed.begin(), sealed.end());
    vtkm_fuzz::WriteWholeFile(in, inputBytes);
    vtkm_fuzz::WriteWholeFile(out, outputPrefix);
    bool accepted = true;
    {
        VFileSystem::ReadableFilePtr input = VFileSystem::CreateReadableFile(in.wstring().c_str());
        VFileSystem::WriteableFilePtr output =
            VFileSystem::CreateWriteableFile(out.wstring().c_str(), VFileSystem::KeepOnDestroy);
        input->SetPosition(static_cast<std::int64_t>(inputPrefix.size()));
        output->SetPosition(static_cast<std::int64_t>(outputPrefix.size()));
        try {
            e.DecryptFile(*input, *output);
        } catch (const VEncryptor::BadDecryptionException& error) {
            FUZZ_CHECK(error.GetID() == -1);
            accepted = false;
        }
        // The output position is at the end of what stays in the file.
        const std::int64_t end = output->GetPosition();
        output->Close();
        const Bytes written = vtkm_fuzz::ReadWholeFile(out);
        FUZZ_CHECK(end == static_cast<std::int64_t>(written.size()));
        FUZZ_CHECK(written.size() >= outputPrefix.size() &&
                   std::equal(outputPrefix.begin(), outputPrefix.end(), written.begin()));
        if (!accepted) {
            FUZZ_CHECK(written.size() == outputPrefix.size());
            return false;
        }
        plain.assign(written.begin() + static_cast<std::ptrdiff_t>(outputPrefix.size()), written.end());
    }
    return true;
}

Bytes SealFile(const Bytes& plain) {
    const auto in = vtkm_fuzz::ScratchPath("plain.in");
    const auto out = vtkm_fuzz::ScratchPath("sealed.out");
    vtkm_fuzz::WriteWholeFile(in, plain);
    vtkm_fuzz::WriteWholeFile(out, nullptr, 0);
    VFileSystem::ReadableFilePtr input = VFileSystem::CreateReadableFile(in.wstring().c_str());
    VFileSystem::WriteableFilePtr output =
        VFileSystem::CreateWriteableFile(out.wstring().c_str(), VFileSystem::KeepOnDestroy);
    Encryptor()->EncryptFile(*input, *output);
    output->Close();
    return vtkm_fuzz::ReadWholeFile(out);
}

// Positions at which one byte is changed: every position of a short
// container; else the preamble, the ends of the salt and the commitment, the
// last byte, both sides of every chunk boundary, and places chosen by the
// input.
std::vector<std::size_t> ChangePositions(std::size_t size, Input& in) {
    std::vector<std::size_t> positions;
    if (size <= 160) {
        for (std::size_t i = 0; i < size; ++i) positions.push_back(i);
        return positions;
    }
    for (std::size_t i : {0, 1, 2, 3, 4, 27, 28, 59, 60}) positions.push_back(i);
    positions.push_back(size - 1);
    positions.push_back(size - 16);
    for (std::size_t b = 60 + kChunk; b < size; b += kChunk + 16) {
        positions.push_back(b - 1);
        positions.push_back(b);
    }
    for (int i = 0; i < 8; ++i) positions.push_back(in.U32() % size);
    return positions;
}

// Every change of one byte is rejected by the container's own operation
// (the file path streams: every fourth change is enough through it).
void CheckRejectsChanges(const Bytes& sealed, Input& in, bool fileKind) {
    Bytes plain;
    const std::vector<std::size_t> positions = ChangePositions(sealed.size(), in);
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const std::size_t position = positions[k];
        Bytes changed = sealed;
        changed[position] ^= static_cast<unsigned char>(1u << (position % 8));
        if (!fileKind) {
            FUZZ_CHECK(!OpenBuffer(*Encryptor(), changed, plain));
        } else if (k % 4 == 0) {
            FUZZ_CHECK(!OpenFile(*Encryptor(), changed, plain, {}, {}));
        }
    }
}

void SealingMode(Input& in) {
    const std::uint32_t sizeChoice = in.U16();
    const Bytes seed = in.Take(64);
    // Up to a little over three chunks; exact multiples come up often.
    std::size_t size = sizeChoice % (3 * kChunk + 40);
    if (sizeChoice & 0x8000) size = (sizeChoice % 4) * kChunk + (sizeChoice >> 4 & 3) - 1;
    if (size > 4 * kChunk) size = 0;
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = seed.empty() ? static_cast<unsigned char>(i) : seed[i % seed.size()] ^ static_cast<unsigned char>(i >> 8);

    const Bytes sealed = SealBuffer(plain);
    FUZZ_CHECK(sealed.size() == ContainerSize(size));
    FUZZ_CHECK(sealed[0] == 0xC3 && sealed[1] == 0x56 && sealed[2] == 0x4B && sealed[3] == 0x01);
    Bytes opened;
    FUZZ_CHECK(OpenBuffer(*Encryptor(), sealed, opened) && opened == plain);
    const Bytes inputPrefix = in.Take(in.Byte() % 8);
    const Bytes outputPrefix = in.Take(in.Byte() % 8);
    FUZZ_CHECK(!OpenFile(*Encryptor(), sealed, opened, inputPrefix, outputPrefix));
    FUZZ_CHECK(!OpenBuffer(*OtherEncryptor(), sealed, opened));
    // Two encryptions of one plaintext differ (a fresh salt each time).
    FUZZ_CHECK(SealBuffer(plain) != sealed);

    const Bytes sealedFile = SealFile(plain);
    FUZZ_CHECK(sealedFile.size() == ContainerSize(size));
    FUZZ_CHECK(sealedFile[3] == 0x02);
    FUZZ_CHECK(!OpenBuffer(*Encryptor(), sealedFile, opened));
    FUZZ_CHECK(OpenFile(*Encryptor(), sealedFile, opened, inputPrefix, outputPrefix) && opened == plain);
    FUZZ_CHECK(!OpenFile(*OtherEncryptor(), sealedFile, opened, {}, Bytes{1, 2, 3}));

    // Cuts at every chunk boundary and at one place chosen by the input, and
    // one byte added.
    std::vector<std::size_t> cuts = {0, 3, 4, 59, 60, 61, sealed.size() - 1, in.U32() % sealed.size()};
    for (std::size_t b = 60 + kChunk + 16; b < sealed.size(); b += kChunk + 16) cuts.push_back(b);
    for (std::size_t cut : cuts) {
        FUZZ_CHECK(!OpenBuffer(*Encryptor(), Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(cut)),
                               opened));
        FUZZ_CHECK(!OpenFile(*Encryptor(),
                             Bytes(sealedFile.begin(), sealedFile.begin() + static_cast<std::ptrdiff_t>(cut)), opened,
                             {}, Bytes{9}));
    }
    const unsigned char added = in.Byte();
    Bytes extended = sealed;
    extended.push_back(added);
    FUZZ_CHECK(!OpenBuffer(*Encryptor(), extended, opened));
    Bytes extendedFile = sealedFile;
    extendedFile.push_back(added);
    FUZZ_CHECK(!OpenFile(*Encryptor(), extendedFile, opened, {}, {}));

    CheckRejectsChanges(sealed, in, false);
    if (size <= 2 * kChunk) CheckRejectsChanges(sealedFile, in, true);
}

void OpeningMode(Input& in) {
    const std::uint8_t flags = in.Byte();
    Bytes sealed;
    if (flags & 1) sealed = {0xC3, 0x56, 0x4B, static_cast<unsigned char>(flags & 2 ? 0x02 : 0x01)};
    const Bytes rest = in.Rest();
    sealed.insert(sealed.end(), rest.begin(), rest.end());

    Bytes fromBuffer;
    Bytes fromFile;
    const bool buffer = OpenBuffer(*Encryptor(), sealed, fromBuffer);
    const bool file = OpenFile(*Encryptor(), sealed, fromFile, Bytes(flags >> 5), Bytes(flags >> 2 & 7, 0x77));
    FUZZ_CHECK(!(buffer && file));
    if (!buffer && !file) return;
    Bytes again;
    FUZZ_CHECK(buffer ? OpenBuffer(*Encryptor(), sealed, again) : OpenFile(*Encryptor(), sealed, again, {}, {}));
    FUZZ_CHECK(again == (buffer ? fromBuffer : fromFile));
    Input none(nullptr, 0);
    CheckRejectsChanges(sealed, none, file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    if (in.Byte() % 2 == 0) {
        SealingMode(in);
    } else {
        OpeningMode(in);
    }
    return 0;
}
