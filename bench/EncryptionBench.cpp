// Throughput of the encryption service next to raw OpenSSL AES-256-GCM,
// measured in the same run on the same machine:
//
//   RawGcm/<n>            one AES-256-GCM encryption of n bytes (key set once,
//                         nonce and tag per message): the floor to compare with
//   BufferEncrypt/<n>     EncryptBuffer of n bytes (container, chunks, salt)
//   BufferDecrypt/<n>     DecryptBuffer of the container of n bytes
//   BufferEncryptNewKey/16, BufferDecryptNewKey/16
//                         a 16-byte message with a new encryptor each time, as
//                         the key manager's encryptors do per operation
//   FileEncrypt/<n>, FileDecrypt/<n>
//                         EncryptFile / DecryptFile between files of the
//                         temporary directory (page cache, no fsync)
//
// Sizes: 16 B, 1 KiB, 64 KiB, 1 MiB, 64 MiB. bytes_per_second is the
// plaintext processed.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileSystem/File.h"
#include "services/VEncryptor.h"

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::vector<unsigned char> RandomBytes(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    if (size != 0 && RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) throw std::runtime_error("RAND_bytes");
    return bytes;
}

using EncryptorPtr = std::unique_ptr<VEncryptor::AESEncryptorDecryptor>;

EncryptorPtr MakeEncryptor() {
    EncryptorPtr e(VEncryptor::CreateAESEncryptorDecryptor(kKey, sizeof kKey, VEncryptor::AES_ENCRYPTION_VERSION_3));
    if (!e) throw std::runtime_error("no AES encryptor");
    return e;
}

void SetThroughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void ApplySizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {std::int64_t{16}, KiB, 64 * KiB, MiB, 64 * MiB}) b->Arg(size);
}

// ---------------------------------------------------------------------------

void RawGcm(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto plain = RandomBytes(size);
    std::vector<unsigned char> out(size);
    unsigned char nonce[12] = {};
    unsigned char tag[16];
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (EVP_EncryptInit_ex2(ctx, cipher, kKey, nullptr, nullptr) != 1) state.SkipWithError("EVP init");
    for (auto _ : state) {
        ++nonce[11];
        int n = 0;
        int tail = 0;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, sizeof tag),
                               OSSL_PARAM_construct_end()};
        if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(size)) != 1 ||
            EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) != 1 || EVP_CIPHER_CTX_get_params(ctx, params) != 1) {
            state.SkipWithError("EVP encrypt");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    SetThroughput(state);
}
BENCHMARK(RawGcm)->Apply(ApplySizes);

void BufferEncrypt(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto plain = RandomBytes(size);
    auto encryptor = MakeEncryptor();
    for (auto _ : state) {
        std::size_t length = 0;
        unsigned char* sealed = encryptor->EncryptBuffer(plain.data(), size, &length);
        if (sealed == nullptr) {
            state.SkipWithError("EncryptBuffer");
            break;
        }
        benchmark::DoNotOptimize(sealed);
        std::free(sealed);
    }
    SetThroughput(state);
}
BENCHMARK(BufferEncrypt)->Apply(ApplySizes);

void BufferDecrypt(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto plain = RandomBytes(size);
    auto encryptor = MakeEncryptor();
    std::size_t sealedLength = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> sealed(
        encryptor->EncryptBuffer(plain.data(), size, &sealedLength), &std::free);
    for (auto _ : state) {
        std::size_t length = 0;
        unsigned char* opened = encryptor->DecryptBuffer(sealed.get(), sealedLength, &length);
        if (opened == nullptr) {
            state.SkipWithError("DecryptBuffer");
            break;
        }
        benchmark::DoNotOptimize(opened);
        std::free(opened);
    }
    SetThroughput(state);
}
BENCHMARK(BufferDecrypt)->Apply(ApplySizes);

void BufferEncryptNewKey(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto plain = RandomBytes(size);
    for (auto _ : state) {
        auto encryptor = MakeEncryptor();
        std::size_t length = 0;
        unsigned char* sealed = encryptor->EncryptBuffer(plain.data(), size, &length);
        benchmark::DoNotOptimize(sealed);
        std::free(sealed);
    }
    SetThroughput(state);
}
BENCHMARK(BufferEncryptNewKey)->Arg(16);

void BufferDecryptNewKey(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto plain = RandomBytes(size);
    std::size_t sealedLength = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> sealed(
        MakeEncryptor()->EncryptBuffer(plain.data(), size, &sealedLength), &std::free);
    for (auto _ : state) {
        auto encryptor = MakeEncryptor();
        std::size_t length = 0;
        unsigned char* opened = encryptor->DecryptBuffer(sealed.get(), sealedLength, &length);
        benchmark::DoNotOptimize(opened);
        std::free(opened);
    }
    SetThroughput(state);
}
BENCHMARK(BufferDecryptNewKey)->Arg(16);

// ---------------------------------------------------------------------------
// Files

// A directory of its own under the temporary directory, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("keymgmt-bench-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directory(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void WriteBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void RunFile(benchmark::State& state, bool decrypt) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const ScratchDir dir;
    auto encryptor = MakeEncryptor();
    const auto plain = RandomBytes(size);
    if (decrypt) {
        std::size_t length = 0;
        std::unique_ptr<unsigned char, decltype(&std::free)> sealed(
            encryptor->EncryptBuffer(plain.data(), size, &length), &std::free);
        WriteBytes(dir / "in", std::vector<unsigned char>(sealed.get(), sealed.get() + length));
    } else {
        WriteBytes(dir / "in", plain);
    }
    auto input = VFileSystem::CreateReadableFile((dir / "in").wstring().c_str());
    auto output = VFileSystem::CreateWriteableFile((dir / "out").wstring().c_str(), VFileSystem::DeleteOnDestroy);
    for (auto _ : state) {
        input->SetPosition(0);
        output->SetPosition(0);
        try {
            if (decrypt) {
                encryptor->DecryptFile(*input, *output);
            } else {
                encryptor->EncryptFile(*input, *output);
            }
        } catch (const VBase::Message&) {
            state.SkipWithError("file operation failed");
            break;
        }
    }
    SetThroughput(state);
}

void FileEncrypt(benchmark::State& state) { RunFile(state, false); }
void FileDecrypt(benchmark::State& state) { RunFile(state, true); }
BENCHMARK(FileEncrypt)->Apply(ApplySizes);
BENCHMARK(FileDecrypt)->Apply(ApplySizes);

}  // namespace

BENCHMARK_MAIN();
