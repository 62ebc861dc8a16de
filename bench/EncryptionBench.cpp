// The encryption service next to raw OpenSSL AES-256-GCM:
//
//   RawGcm/<n>              reference: one AES-256-GCM encryption of n bytes
//                           with one context (key set once, nonce and tag per
//                           message)
//   RawGcmFreshContext/16   reference: one AES-256-GCM encryption of 16 bytes
//                           with a new context (new, key, nonce, data, tag,
//                           free), the smallest whole AEAD operation
//   PrimitivesGcm/<lib>/<n> RawGcm through the crypto primitives of each
//                           library the build holds (OpenSsl; Gcrypt where
//                           the tests build libgcrypt too): what the seam
//                           costs, and the two libraries side by side
//   EncryptStringFloor      reference: what an EncryptString of 16
//                           characters cannot avoid, the same primitives raw:
//                           24 random bytes, one HKDF-Expand-SHA-512 of 76
//                           bytes under the key, one AES-256-GCM of 32 bytes
//                           under the key it gives, and the hex text of the
//                           108-byte result
//   BufferEncrypt/<n>       EncryptBuffer of n bytes (container, chunks, salt)
//   BufferDecrypt/<n>       DecryptBuffer of the container of n bytes
//   BufferEncryptNewKey/16, BufferDecryptNewKey/16
//                           a 16-byte message with a new encryptor each time,
//                           as the key manager's encryptors do per operation
//   FileEncrypt/<n>, FileDecrypt/<n>
//                           EncryptFile / DecryptFile between open files of
//                           the scratch directory (page cache, no fsync)
//
// bytes_per_second is the plaintext processed.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileSystem/File.h"
#include "bench/BenchSupport.h"
#include "services/VEncryptor.h"
#include "services/encryption/Primitives.h"

namespace bench {
namespace {

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

using EncryptorPtr = std::unique_ptr<VEncryptor::AESEncryptorDecryptor>;
using MallocPtr = std::unique_ptr<unsigned char, decltype(&std::free)>;

EncryptorPtr MakeEncryptor() {
    EncryptorPtr e(VEncryptor::CreateAESEncryptorDecryptor(kKey, sizeof kKey, VEncryptor::AES_ENCRYPTION_VERSION_3));
    if (!e) throw std::runtime_error("no AES encryptor");
    return e;
}

void SetThroughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BufferSizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {std::int64_t{16}, KiB, 64 * KiB, MiB}) b->Arg(size);
}

struct CipherFree {
    void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One GCM encryption with `ctx`, which has its key (or gets `key` now).
bool GcmSeal(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* nonce,
             const unsigned char* in, int size, unsigned char* out, unsigned char* tag) {
    int n = 0;
    int tail = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                           OSSL_PARAM_construct_end()};
    return EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr) == 1 &&
           EVP_EncryptUpdate(ctx, out, &n, in, size) == 1 && EVP_EncryptFinal_ex(ctx, out + n, &tail) == 1 &&
           EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

// ---------------------------------------------------------------------------
// References

void RawGcm(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto plain = RandomBytes(size);
    std::vector<unsigned char> out(size);
    unsigned char nonce[12] = {};
    unsigned char tag[16];
    CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher.get(), kKey, nullptr, nullptr) != 1) {
        state.SkipWithError("EVP init");
        return;
    }
    for (auto _ : state) {
        ++nonce[11];
        if (!GcmSeal(ctx.get(), nullptr, nullptr, nonce, plain.data(), static_cast<int>(size), out.data(), tag)) {
            state.SkipWithError("EVP encrypt");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    SetThroughput(state);
}
BENCHMARK(RawGcm)->Apply(BufferSizes);

template <const VEncryptor::detail::CryptoPrimitives& (*Library)() noexcept>
void PrimitivesGcm(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto plain = RandomBytes(size);
    std::vector<unsigned char> out(size);
    unsigned char nonce[12] = {};
    unsigned char tag[16];
    auto gcm = Library().NewGcm();
    if (!gcm || !gcm->SetKey(kKey)) {
        state.SkipWithError("no AES-256-GCM");
        return;
    }
    for (auto _ : state) {
        ++nonce[11];
        if (!gcm->Seal(nonce, {}, plain.data(), size, out.data(), tag)) {
            state.SkipWithError("seal");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    SetThroughput(state);
}
#if VTKM_BENCH_OPENSSL
BENCHMARK(PrimitivesGcm<VEncryptor::detail::OpenSslPrimitives>)->Name("PrimitivesGcm/OpenSsl")->Apply(BufferSizes);
#endif
#if VTKM_BENCH_GCRYPT
BENCHMARK(PrimitivesGcm<VEncryptor::detail::GcryptPrimitives>)->Name("PrimitivesGcm/Gcrypt")->Apply(BufferSizes);
#endif

void RawGcmFreshContext(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto plain = RandomBytes(size);
    std::vector<unsigned char> out(size);
    unsigned char nonce[12] = {};
    unsigned char tag[16];
    // The algorithm is fetched once, as any program that cares does; the
    // context, key schedule and GHASH key are made per operation.
    CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    if (!cipher) {
        state.SkipWithError("EVP fetch");
        return;
    }
    for (auto _ : state) {
        ++nonce[11];
        CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        if (!ctx || !GcmSeal(ctx.get(), cipher.get(), kKey, nonce, plain.data(), static_cast<int>(size), out.data(),
                             tag)) {
            state.SkipWithError("EVP encrypt");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    SetThroughput(state);
}
BENCHMARK(RawGcmFreshContext)->Arg(16);

struct KdfFree {
    void operator()(EVP_KDF* k) const noexcept { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};

// Upper-case hex of `size` bytes after a 16-digit prefix, as a wide text.
std::wstring HexText(const unsigned char* bytes, std::size_t size) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text(16 + 2 * size, L'0');
    wchar_t* out = text.data() + 16;
    for (std::size_t i = 0; i < size; ++i) {
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0xF];
    }
    return text;
}

void EncryptStringFloor(benchmark::State& state) {
    constexpr std::size_t kPlain = 32;  // 16 characters in UTF-16LE
    constexpr char kInfoLabel[] = "c2sp.org/chunked-encryption@v1+AEAD_AES_256_GCM";
    const auto plain = RandomBytes(kPlain);
    // Algorithms and contexts are made once, as the cheapest use of OpenSSL
    // would; the key reaches them per operation.
    CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    CipherCtxPtr gcm(EVP_CIPHER_CTX_new());
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> hkdf(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!cipher || !gcm || !hkdf) {
        state.SkipWithError("EVP fetch");
        return;
    }
    // preamble(4) | salt(24) | commitment(32) | chunk(32) | tag(16)
    unsigned char sealed[4 + 24 + 32 + kPlain + 16] = {0xC3, 0x56, 0x4B, 0x01};
    unsigned char info[sizeof kInfoLabel + 24 + 4];
    std::memcpy(info, kInfoLabel, sizeof kInfoLabel);  // the label and its zero byte
    std::memcpy(info + sizeof kInfoLabel + 24, sealed, 4);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    char digest[] = "SHA512";
    for (auto _ : state) {
        unsigned char derived[76];
        if (RAND_bytes(sealed + 4, 24) != 1) {
            state.SkipWithError("RAND_bytes");
            break;
        }
        std::memcpy(info + sizeof kInfoLabel, sealed + 4, 24);
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(kKey), sizeof kKey),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_KDF_derive(hkdf.get(), derived, sizeof derived, params) != 1 ||
            !GcmSeal(gcm.get(), cipher.get(), derived, derived + 32, plain.data(), static_cast<int>(kPlain),
                     sealed + 60, sealed + 60 + kPlain)) {
            state.SkipWithError("EVP");
            break;
        }
        std::memcpy(sealed + 28, derived + 44, 32);
        std::wstring text = HexText(sealed, sizeof sealed);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(EncryptStringFloor);

// ---------------------------------------------------------------------------
// Buffers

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
BENCHMARK(BufferEncrypt)->Apply(BufferSizes);

void BufferDecrypt(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto plain = RandomBytes(size);
    auto encryptor = MakeEncryptor();
    std::size_t sealedLength = 0;
    MallocPtr sealed(encryptor->EncryptBuffer(plain.data(), size, &sealedLength), &std::free);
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
BENCHMARK(BufferDecrypt)->Apply(BufferSizes);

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
    MallocPtr sealed(MakeEncryptor()->EncryptBuffer(plain.data(), size, &sealedLength), &std::free);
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

void RunFile(benchmark::State& state, bool decrypt) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const ScratchDir dir;
    auto encryptor = MakeEncryptor();
    const auto plain = RandomBytes(size);
    if (decrypt) {
        std::size_t length = 0;
        MallocPtr sealed(encryptor->EncryptBuffer(plain.data(), size, &length), &std::free);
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
BENCHMARK(FileEncrypt)->Arg(KiB)->Arg(MiB)->Arg(64 * MiB)->UseRealTime();
BENCHMARK(FileDecrypt)->Arg(KiB)->Arg(MiB)->Arg(64 * MiB)->UseRealTime();

}  // namespace
}  // namespace bench
