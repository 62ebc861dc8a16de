// The encryptor of a key manager (a store of 1 000 keys), as a host calls it:
//
//   EncryptString/<chars>, DecryptString/<chars>
//                           a text of that many characters
//   EncryptStream/<n>       the stream form of a memory stream holding n bytes
//                           (in raw-bytes values of 1 MiB)
//   DecryptStream/<n>       a read stream over that stream form back to a
//                           plaintext stream (the copy of the input that the
//                           read stream takes over is made untimed)
//   EncryptFileWholeForm/<n>, DecryptFileWholeForm/<n>
//                           EncryptFile / DecryptFile between paths of the
//                           scratch directory to a new output (page cache, no
//                           fsync; the inputs were synced when made, and the
//                           last output is removed untimed)
//   DecryptFileStreamForm/<n>
//                           DecryptFile of a file holding the stream form of a
//                           block stream of n bytes in raw-bytes values of
//                           1 MiB (its output is that block stream)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KeyManagement/EncryptorWrapper.h"
#include "bench/BenchSupport.h"
#include "services/VDataType.h"
#include "services/VSerialization.h"

namespace bench {
namespace {

constexpr std::size_t kStoreKeys = 1000;
constexpr std::uint32_t kPiece = 1048576;

struct WriteStreamRelease {
    void operator()(VSerialization::WriteBlockStream* s) const noexcept { s->Release(); }
};
struct ReadStreamRelease {
    void operator()(VSerialization::ReadBlockStream* s) const noexcept { s->Release(); }
};
using WriteStreamPtr = std::unique_ptr<VSerialization::WriteBlockStream, WriteStreamRelease>;
using ReadStreamPtr = std::unique_ptr<VSerialization::ReadBlockStream, ReadStreamRelease>;

// An encryptor for one key of the store of kStoreKeys keys.
std::unique_ptr<KeyManager::EncryptorWrapper> MakeEncryptor() {
    std::unique_ptr<KeyManager::EncryptorWrapper> e(KeyManager::CreateEncryptorDecryptorW(
        StoreOf(kStoreKeys).ids.front(), &LoadedKeyManager(kStoreKeys), nullptr));
    if (!e) throw std::runtime_error("no encryptor");
    return e;
}

std::wstring Text(std::size_t characters) {
    std::wstring text;
    for (std::size_t i = 0; i < characters; ++i) text.push_back(static_cast<wchar_t>(L'a' + i % 26));
    return text;
}

// A memory stream of `size` random bytes in raw-bytes values of kPiece.
WriteStreamPtr PlainStream(std::size_t size) {
    WriteStreamPtr plain(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    if (!plain) throw std::runtime_error("no write stream");
    const auto piece = RandomBytes(kPiece);
    for (std::size_t done = 0; done < size;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kPiece, size - done));
        plain->WriteBytes(piece.data(), n);
        done += n;
    }
    return plain;
}

// The stream form of PlainStream(size).
std::unique_ptr<VDataType::Binary> StreamForm(KeyManager::EncryptorWrapper& encryptor, std::size_t size) {
    WriteStreamPtr plain = PlainStream(size);
    VSerialization::WriteBlockStream* raw = nullptr;
    if (encryptor.EncryptStream(plain.get(), &raw, nullptr) != S_OK) throw std::runtime_error("EncryptStream");
    WriteStreamPtr encrypted(raw);
    return std::unique_ptr<VDataType::Binary>(encrypted->GetContents());
}

// ---------------------------------------------------------------------------
// Strings

void EncryptString(benchmark::State& state) {
    auto encryptor = MakeEncryptor();
    const std::wstring plain = Text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        try {
            VBase::ReturnWString text = encryptor->EncryptString(plain.c_str(), 0);
            benchmark::DoNotOptimize(text.c_str());
        } catch (const VBase::Message&) {
            state.SkipWithError("EncryptString");
            break;
        }
    }
}
BENCHMARK(EncryptString)->Arg(16)->Arg(1024);

void DecryptString(benchmark::State& state) {
    auto encryptor = MakeEncryptor();
    const std::wstring text = encryptor->EncryptString(Text(static_cast<std::size_t>(state.range(0))).c_str(), 0);
    for (auto _ : state) {
        try {
            VBase::ReturnWString plain = encryptor->DecryptString(text.c_str());
            benchmark::DoNotOptimize(plain.c_str());
        } catch (const VBase::Message&) {
            state.SkipWithError("DecryptString");
            break;
        }
    }
}
BENCHMARK(DecryptString)->Arg(16)->Arg(1024);

// ---------------------------------------------------------------------------
// Streams

void EncryptStream(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto encryptor = MakeEncryptor();
    WriteStreamPtr plain = PlainStream(size);
    for (auto _ : state) {
        VSerialization::WriteBlockStream* raw = nullptr;
        if (encryptor->EncryptStream(plain.get(), &raw, nullptr) != S_OK) {
            state.SkipWithError("EncryptStream");
            break;
        }
        raw->Release();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(EncryptStream)->Arg(256 * MiB)->UseRealTime();

void DecryptStream(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto encryptor = MakeEncryptor();
    const auto sealed = StreamForm(*encryptor, size);
    for (auto _ : state) {
        state.PauseTiming();
        ReadStreamPtr input(VSerialization::ConvertBinary2ReadBlockStream(
            VDataType::CreateBinary(sealed->GetData(), sealed->GetSize(), nullptr), nullptr));
        state.ResumeTiming();
        VSerialization::ReadBlockStream* raw = nullptr;
        if (encryptor->DecryptStream(input.get(), &raw, nullptr) != S_OK) {
            state.SkipWithError("DecryptStream");
            break;
        }
        raw->Release();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(DecryptStream)->Arg(256 * MiB)->UseRealTime();

// ---------------------------------------------------------------------------
// Files

// The files of one size: a plaintext, its whole-file form and (when asked
// for: it is made in memory) the stream form of a block stream of that size,
// made once.
struct FileSet {
    std::wstring plain;
    std::wstring wholeForm;
    std::wstring streamForm;
    std::wstring output;
};

const FileSet& FilesOf(std::size_t size, bool withStreamForm) {
    static std::map<std::size_t, FileSet> sets;
    auto [it, inserted] = sets.try_emplace(size);
    FileSet& set = it->second;
    const std::string stem = "file-" + std::to_string(size);
    if (withStreamForm && set.streamForm.empty()) {
        const auto sealed = StreamForm(*MakeEncryptor(), size);
        WriteBytes(Scratch() / (stem + ".stream"),
                   std::vector<unsigned char>(sealed->GetData(), sealed->GetData() + sealed->GetSize()));
        set.streamForm = Wide(Scratch() / (stem + ".stream"));
    }
    if (!inserted) return set;
    set.plain = Wide(Scratch() / (stem + ".plain"));
    set.wholeForm = Wide(Scratch() / (stem + ".whole"));
    set.output = Wide(Scratch() / (stem + ".out"));
    WriteBytes(Scratch() / (stem + ".plain"), RandomBytes(size));
    auto encryptor = MakeEncryptor();
    if (encryptor->EncryptFile(set.plain.c_str(), set.wholeForm.c_str()) != S_OK) {
        throw std::runtime_error("EncryptFile");
    }
    return set;
}

enum class FileOp { kEncrypt, kDecryptWhole, kDecryptStream };

void RunFile(benchmark::State& state, FileOp op) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const FileSet& files = FilesOf(size, op == FileOp::kDecryptStream);
    auto encryptor = MakeEncryptor();
    const std::filesystem::path output(files.output);
    for (auto _ : state) {
        // A fresh output each time, as a host's usual new file: cutting the
        // previous output would make ext4 write it back at close.
        state.PauseTiming();
        std::filesystem::remove(output);
        state.ResumeTiming();
        HRESULT hr = E_FAIL;
        try {
            switch (op) {
                case FileOp::kEncrypt:
                    hr = encryptor->EncryptFile(files.plain.c_str(), files.output.c_str());
                    break;
                case FileOp::kDecryptWhole:
                    hr = encryptor->DecryptFile(files.wholeForm.c_str(), files.output.c_str(), nullptr);
                    break;
                case FileOp::kDecryptStream:
                    hr = encryptor->DecryptFile(files.streamForm.c_str(), files.output.c_str(), nullptr);
                    break;
            }
        } catch (const VBase::Message&) {
        }
        if (hr != S_OK) {
            state.SkipWithError("file operation failed");
            break;
        }
    }
    // Removing the last output drops its pages unwritten; kept, up to 1 GiB
    // of them would be written back while later benchmarks run.
    std::error_code ec;
    std::filesystem::remove(output, ec);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void EncryptFileWholeForm(benchmark::State& state) { RunFile(state, FileOp::kEncrypt); }
void DecryptFileWholeForm(benchmark::State& state) { RunFile(state, FileOp::kDecryptWhole); }
void DecryptFileStreamForm(benchmark::State& state) { RunFile(state, FileOp::kDecryptStream); }
BENCHMARK(EncryptFileWholeForm)->Arg(MiB)->Arg(64 * MiB)->Arg(1024 * MiB)->UseRealTime();
BENCHMARK(DecryptFileWholeForm)->Arg(MiB)->Arg(64 * MiB)->Arg(1024 * MiB)->UseRealTime();
BENCHMARK(DecryptFileStreamForm)->Arg(64 * MiB)->UseRealTime();

}  // namespace
}  // namespace bench
