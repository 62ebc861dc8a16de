// Fuzz target: the encryptor's DecryptStream on arbitrary and on changed
// inputs.
//
// Input: a flags byte, then
//  - raw (flag 1 clear): the bytes of an input stream;
//  - built (flag 1 set): a narrow string and data bytes (stretched to more
//    than one 1 MiB chunk when flag 16 is set), written to a stream and
//    encrypted with EncryptStream.
// Flag 2 gives the key as the caller's key instead of the key manager's,
// flag 4 a memory contract with a limit taken from the input, flag 8 the tag
// as the caller's tag.
//
// Invariants, for every call: the result is S_OK, E_FAIL or E_OUTOFMEMORY
// (the last only under a contract), or BadDecryptionException is thrown (a
// ReadStreamException never escapes: a changed form is a failed decryption);
// on success the output stream is set and the input's Fail() was not
// called; on any failure the output is null and Fail() was called exactly
// once. A built stream decrypts back to its values with nothing left over,
// also in memory no larger than the contract allows. It is refused when cut
// short, under another key or another tag. After a change of one byte it is
// refused or decrypts to the same values: the stream form is one message,
// so no change of its count or blocks yields a shorter plaintext.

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

// Forwards to a stream and counts the calls of its failure operation.
class Watched final : public VSerialization::ReadBlockStream {
public:
    explicit Watched(VSerialization::ReadBlockStream* inner) : inner_(inner) {}
    ~Watched() override { inner_->Release(); }

    GUID ReadGUID() override { return inner_->ReadGUID(); }
    std::uint64_t ReadUInt64() override { return inner_->ReadUInt64(); }
    std::uint32_t ReadUInt32() override { return inner_->ReadUInt32(); }
    std::int32_t ReadInt32() override { return inner_->ReadInt32(); }
    void ReadBytes(void* buffer, std::uint32_t count) override { inner_->ReadBytes(buffer, count); }
    VBase::ReturnString ReadString() override { return inner_->ReadString(); }
    void Fail() override {
        ++fails;
        inner_->Fail();
    }
    std::int64_t BytesRemaining() override { return inner_->BytesRemaining(); }
    void Release() override { delete this; }
    std::uint16_t BeginBlock() override { return inner_->BeginBlock(); }
    void EndBlock() override { inner_->EndBlock(); }

    int fails = 0;

private:
    VSerialization::ReadBlockStream* inner_;
};

struct Fixture {
    vtkm_fuzz::KeyManagerPtr km;
    vtkm_fuzz::EncryptorWrapperPtr encryptor;
};

Fixture& TheFixture() {
    static Fixture f = [] {
        Fixture made;
        made.km = vtkm_fuzz::FixedKeyManager("stream-store.bin");
        made.encryptor = vtkm_fuzz::FixedEncryptor(made.km.get());
        return made;
    }();
    return f;
}

struct Options {
    bool callerKey = false;
    bool otherKey = false;
    std::optional<std::uint64_t> limit;
    const char* tag = nullptr;
};

// What a call gave: the result (or that it threw) and, on success, the bytes
// remaining in the plaintext stream and the stream itself.
struct Outcome {
    HRESULT hr = S_OK;
    bool threw = false;
    vtkm_fuzz::ReadPtr plain;
    bool Succeeded() const { return !threw && hr == S_OK; }
};

Outcome Decrypt(const Bytes& bytes, const Options& options) {
    char key[33];
    std::memcpy(key, vtkm_fuzz::FixedDataKey(), 32);
    if (options.otherKey) key[7] = static_cast<char>(key[7] ^ 0x10);
    key[32] = '\0';
    std::optional<vtkm_fuzz::LimitedContract> contract;
    if (options.limit) contract.emplace(*options.limit);

    auto* watched = new Watched(vtkm_fuzz::ReaderOver(bytes).release());
    std::unique_ptr<Watched, vtkm_fuzz::ReleaseRead> input(watched);
    // Stands for "not assigned"; the call must overwrite it either way.
    static char unset;
    auto* const kUnset = reinterpret_cast<VSerialization::ReadBlockStream*>(&unset);
    VSerialization::ReadBlockStream* plain = kUnset;
    Outcome outcome;
    try {
        outcome.hr = TheFixture().encryptor->DecryptStream(watched, &plain, contract ? &*contract : nullptr,
                                                           options.callerKey ? key : nullptr, options.tag);
    } catch (const VEncryptor::BadDecryptionException& e) {
        FUZZ_CHECK(e.GetID() == -1);
        outcome.threw = true;
    } catch (const VSerialization::ReadStreamException&) {
        FUZZ_CHECK(!"a ReadStreamException escaped DecryptStream");
    }
    if (outcome.Succeeded()) {
        FUZZ_CHECK(plain != nullptr && plain != kUnset);
        FUZZ_CHECK(watched->fails == 0);
        outcome.plain.reset(plain);
    } else {
        FUZZ_CHECK(outcome.threw || outcome.hr == E_FAIL || (outcome.hr == E_OUTOFMEMORY && contract));
        FUZZ_CHECK(plain == nullptr);
        FUZZ_CHECK(watched->fails == 1);
    }
    return outcome;
}

struct Plain {
    std::string text;
    Bytes data;
    std::uint64_t streamSize = 0;  // bytes of the plaintext stream
};

// Reads a plaintext stream written by Built; true when it holds exactly
// `expected`.
bool Holds(VSerialization::ReadBlockStream& stream, const Plain& expected) {
    if (stream.BytesRemaining() != static_cast<std::int64_t>(expected.streamSize)) return false;
    FUZZ_CHECK(stream.ReadString().str() == expected.text);
    Bytes data(expected.data.size());
    stream.ReadBytes(data.data(), static_cast<std::uint32_t>(data.size()));
    FUZZ_CHECK(data == expected.data);
    FUZZ_CHECK(stream.BytesRemaining() == 0);
    return true;
}

// A changed stream that decrypted: the same values.
void CheckChangedOutcome(Outcome& outcome, const Plain& expected) {
    if (!outcome.Succeeded()) return;
    FUZZ_CHECK(Holds(*outcome.plain, expected));
}

void BuiltMode(Input& in, std::uint8_t flags, const Options& options) {
    Plain plain;
    const Bytes textBytes = in.Take(in.Byte() % 32);
    plain.text.assign(textBytes.begin(), textBytes.end());
    plain.text = plain.text.c_str();
    const std::size_t size = flags & 16 ? kChunkSize + in.U16() * 17u : in.U16() % 4096;
    const Bytes seed = in.Take(32);
    plain.data.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        plain.data[i] = static_cast<unsigned char>((seed.empty() ? 0x5D : seed[i % seed.size()]) + i / 4096);
    }

    vtkm_fuzz::WritePtr source(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    source->WriteString(plain.text.c_str());
    source->WriteBytes(plain.data.data(), static_cast<std::uint32_t>(plain.data.size()));
    plain.streamSize = vtkm_fuzz::ContentsOf(*source).size();
    VSerialization::WriteBlockStream* sealedStream = nullptr;
    FUZZ_CHECK(TheFixture().encryptor->EncryptStream(source.get(), &sealedStream, nullptr) == S_OK);
    vtkm_fuzz::WritePtr sealedHolder(sealedStream);
    const Bytes sealed = vtkm_fuzz::ContentsOf(*sealedStream);
    FUZZ_CHECK(vtkm_fuzz::BeginsWithPayloadTag(sealed));

    Outcome opened = Decrypt(sealed, options);
    if (opened.hr == E_OUTOFMEMORY && options.limit) return;  // the contract refused a chunk
    FUZZ_CHECK(opened.Succeeded());
    FUZZ_CHECK(Holds(*opened.plain, plain));

    Options wrongKey = options;
    wrongKey.callerKey = true;
    wrongKey.otherKey = true;
    FUZZ_CHECK(!Decrypt(sealed, wrongKey).Succeeded());
    Options wrongTag = options;
    wrongTag.tag = "VLTN_ENCRYPT_VER_11";
    FUZZ_CHECK(!Decrypt(sealed, wrongTag).Succeeded());

    const std::size_t cut = in.U32() % sealed.size();
    FUZZ_CHECK(!Decrypt(Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(cut)), options).Succeeded());

    // Changes in the framing and headers (the first 160 bytes) at places
    // chosen by the input, a few anywhere, and the last byte.
    std::vector<std::size_t> positions;
    for (int i = 0; i < 24; ++i) positions.push_back(in.U16() % std::min<std::size_t>(sealed.size(), 160));
    for (int i = 0; i < 4; ++i) positions.push_back(in.U32() % sealed.size());
    positions.push_back(sealed.size() - 1);
    for (std::size_t position : positions) {
        Bytes changed = sealed;
        changed[position] = static_cast<unsigned char>(changed[position] + 1 + position % 255);
        Outcome outcome = Decrypt(changed, options);
        CheckChangedOutcome(outcome, plain);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TheFixture();
    Input in(data, size);
    const std::uint8_t flags = in.Byte();
    Options options;
    options.callerKey = flags & 2;
    if (flags & 4) options.limit = static_cast<std::uint64_t>(in.U16()) * 16;
    if (flags & 8) options.tag = "VLTN_ENCRYPT_VER_10";
    if (flags & 1) {
        BuiltMode(in, flags, options);
    } else {
        Outcome outcome = Decrypt(in.Rest(), options);
        if (outcome.Succeeded()) FUZZ_CHECK(outcome.plain->BytesRemaining() >= 0);
    }
    return 0;
}
