// Fuzz target: the encryptor's DecryptFile on arbitrary and on changed input
// files, in both forms.
//
// Input: a flags byte, then
//  - raw (flags % 3 == 0): the bytes of the input file;
//  - whole-file form (1): a plaintext, encrypted with EncryptFile;
//  - stream form (2): a narrow string and data bytes written to a stream,
//    encrypted with EncryptStream, its contents written to the input file.
// Flag 4 puts an old file at the output path first; flag 8 passes a memory
// contract with a limit taken from the input.
//
// Invariants, for every call: the result is S_OK or a failure (a negative
// result, or a thrown VBase::Message), never anything else; no descriptor
// stays open; the input file is unchanged; no file but the input and the
// output is made beside the output. On success the output holds the plaintext. On failure no
// output is left, or an old output exactly as it was; an input which does
// not begin with the tag always leaves an old output as it was (E_FAIL
// before the output is opened). A file from EncryptFile or EncryptStream
// decrypts to its plaintext, and is refused when cut short. After a change
// of one byte it is refused or decrypts to the same plaintext: both forms
// are one message each, so no change of a stream form's count or blocks
// yields a shorter plaintext.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace {

using vtkm_fuzz::Bytes;
using vtkm_fuzz::Input;

constexpr std::size_t kChunkSize = 1048576;

struct Fixture {
    vtkm_fuzz::KeyManagerPtr km;
    vtkm_fuzz::EncryptorWrapperPtr encryptor;
};

Fixture& TheFixture() {
    static Fixture f = [] {
        Fixture made;
        made.km = vtkm_fuzz::FixedKeyManager("file-store.bin");
        made.encryptor = vtkm_fuzz::FixedEncryptor(made.km.get());
        return made;
    }();
    return f;
}

const std::filesystem::path kInput = "sealed.in";
const std::filesystem::path kOutput = "plain.out";

struct Outcome {
    bool succeeded = false;
    Bytes output;
};

Outcome Decrypt(const Bytes& input, bool oldOutput, std::optional<std::uint64_t> limit) {
    const auto in = vtkm_fuzz::ScratchDir() / kInput;
    const auto out = vtkm_fuzz::ScratchDir() / kOutput;
    vtkm_fuzz::WriteWholeFile(in, input);
    const Bytes old = {'o', 'l', 'd'};
    if (oldOutput) {
        vtkm_fuzz::WriteWholeFile(out, old);
    } else {
        vtkm_fuzz::RemovePath(out);
    }
    std::optional<vtkm_fuzz::LimitedContract> contract;
    if (limit) contract.emplace(*limit);
    const int descriptors = vtkm_fuzz::OpenDescriptors();

    HRESULT hr = E_FAIL;
    bool threw = false;
    try {
        hr = TheFixture().encryptor->DecryptFile(in.wstring().c_str(), out.wstring().c_str(),
                                                 contract ? &*contract : nullptr);
    } catch (const VBase::Message&) {
        threw = true;
    }
    FUZZ_CHECK(vtkm_fuzz::OpenDescriptors() == descriptors);
    FUZZ_CHECK(vtkm_fuzz::ReadWholeFile(in) == input);
    for (const auto& entry : std::filesystem::directory_iterator(vtkm_fuzz::ScratchDir())) {
        const std::string name = entry.path().filename().string();
        FUZZ_CHECK(name == kOutput.string() || name.rfind(kOutput.string(), 0) != 0);
    }

    Outcome outcome;
    outcome.succeeded = !threw && hr == S_OK;
    if (outcome.succeeded) {
        outcome.output = vtkm_fuzz::ReadWholeFile(out);
        return outcome;
    }
    FUZZ_CHECK(threw || hr == E_FAIL || (hr == E_OUTOFMEMORY && contract));
    if (!oldOutput) {
        FUZZ_CHECK(!vtkm_fuzz::PathExists(out));
    } else if (!vtkm_fuzz::BeginsWithPayloadTag(input)) {
        FUZZ_CHECK(!threw && hr == E_FAIL);
        FUZZ_CHECK(vtkm_fuzz::ReadWholeFile(out) == old);
    } else {
        // Refused before the output was opened (it is as it was), or after
        // (it is gone); never cut or half written.
        FUZZ_CHECK(!vtkm_fuzz::PathExists(out) || vtkm_fuzz::ReadWholeFile(out) == old);
    }
    return outcome;
}

Bytes Stretch(Input& in, std::size_t size) {
    const Bytes seed = in.Take(32);
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>((seed.empty() ? 0xA3 : seed[i % seed.size()]) ^ (i / 1000));
    }
    return data;
}

// The whole-file form of `plain`, made by EncryptFile.
Bytes WholeFileForm(const Bytes& plain) {
    const auto source = vtkm_fuzz::ScratchPath("plain.in");
    const auto sealed = vtkm_fuzz::ScratchPath("sealed.out");
    vtkm_fuzz::WriteWholeFile(source, plain);
    vtkm_fuzz::RemovePath(sealed);
    FUZZ_CHECK(TheFixture().encryptor->EncryptFile(source.wstring().c_str(), sealed.wstring().c_str()) == S_OK);
    return vtkm_fuzz::ReadWholeFile(sealed);
}

// The stream form of a stream holding `text` and `data`, and the plaintext
// that DecryptFile writes for it: the stream's bytes.
Bytes StreamForm(const std::string& text, const Bytes& data, Bytes& plain) {
    vtkm_fuzz::WritePtr source(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    source->WriteString(text.c_str());
    source->WriteBytes(data.data(), static_cast<std::uint32_t>(data.size()));
    plain = vtkm_fuzz::ContentsOf(*source);
    VSerialization::WriteBlockStream* sealed = nullptr;
    FUZZ_CHECK(TheFixture().encryptor->EncryptStream(source.get(), &sealed, nullptr) == S_OK);
    vtkm_fuzz::WritePtr holder(sealed);
    return vtkm_fuzz::ContentsOf(*sealed);
}

void CheckChanged(const Outcome& outcome, const Bytes& plain) {
    if (outcome.succeeded) FUZZ_CHECK(outcome.output == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TheFixture();
    Input in(data, size);
    const std::uint8_t flags = in.Byte();
    const bool oldOutput = flags & 4;
    std::optional<std::uint64_t> limit;
    if (flags & 8) limit = static_cast<std::uint64_t>(in.U16()) * 16;

    if (flags % 3 == 0) {
        Decrypt(in.Rest(), oldOutput, limit);
        return 0;
    }

    Bytes plain;
    Bytes sealed;
    if (flags % 3 == 1) {
        const std::size_t length = flags & 16 ? 3 * 16384 + in.U16() % 40000 : in.U16() % 3000;
        plain = Stretch(in, length);
        sealed = WholeFileForm(plain);
    } else {
        const Bytes textBytes = in.Take(in.Byte() % 24);
        std::string text(textBytes.begin(), textBytes.end());
        text = text.c_str();
        const std::size_t length = flags & 16 ? kChunkSize + in.U16() * 9u : in.U16() % 3000;
        sealed = StreamForm(text, Stretch(in, length), plain);
    }
    FUZZ_CHECK(vtkm_fuzz::BeginsWithPayloadTag(sealed));

    const Outcome opened = Decrypt(sealed, oldOutput, limit);
    if (!opened.succeeded && limit) return 0;  // the contract refused a chunk
    FUZZ_CHECK(opened.succeeded && opened.output == plain);

    const std::size_t cut = in.U32() % sealed.size();
    FUZZ_CHECK(!Decrypt(Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(cut)), oldOutput, limit)
                    .succeeded);

    // Changes in the framing and headers (the first 128 bytes) at places
    // chosen by the input, a few anywhere, and the last byte.
    std::vector<std::size_t> positions;
    for (int i = 0; i < 16; ++i) positions.push_back(in.U16() % std::min<std::size_t>(sealed.size(), 128));
    for (int i = 0; i < 4; ++i) positions.push_back(in.U32() % sealed.size());
    positions.push_back(sealed.size() - 1);
    for (std::size_t position : positions) {
        Bytes changed = sealed;
        changed[position] = static_cast<unsigned char>(changed[position] ^ (1u << (position % 8)));
        CheckChanged(Decrypt(changed, oldOutput, limit), plain);
    }
    return 0;
}
