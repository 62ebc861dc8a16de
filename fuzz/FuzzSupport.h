#pragma once

// What the fuzz targets share: invariant checks that stop the run, a reader
// that takes the fuzzer's bytes apart, a scratch directory, and a key manager
// over a key store with a fixed key, so that inputs made once (the committed
// corpora) decrypt in every later run.
//
// A target is one LLVMFuzzerTestOneInput (and optionally
// LLVMFuzzerInitialize). Built with clang and -fsanitize=fuzzer it is a
// libFuzzer program; built with RegressionMain.cpp it runs every file of its
// committed corpus once. Either way a broken invariant prints what broke and
// aborts, which both treat as a failure.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagement/KeyManagerImpl.h"
#include "platform/Memory.h"
#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VEncryptor.h"
#include "services/VSerialization.h"

namespace vtkm_fuzz {

[[noreturn]] inline void InvariantFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                             \
    do {                                                                                  \
        if (!(condition)) ::vtkm_fuzz::InvariantFailed(#condition, __FILE__, __LINE__); \
    } while (0)

using Bytes = std::vector<unsigned char>;

// Takes the fuzzer's bytes apart front to back. Reads past the end give zeros,
// so every input is a valid program for the target.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t Remaining() const noexcept { return size_ - pos_; }
    std::uint8_t Byte() noexcept { return pos_ < size_ ? data_[pos_++] : 0; }
    // Multi-byte values are little-endian; each byte is taken in its own
    // statement, as the order of evaluation inside an expression is open.
    std::uint16_t U16() noexcept {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | Byte() << 8);
    }
    std::uint32_t U32() noexcept {
        const std::uint32_t low = U16();
        return low | static_cast<std::uint32_t>(U16()) << 16;
    }
    // A value in [0, bound) for bound > 0.
    std::uint32_t Below(std::uint32_t bound) noexcept { return bound == 0 ? 0 : U32() % bound; }
    Bytes Take(std::size_t n) {
        n = n < Remaining() ? n : Remaining();
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    Bytes Rest() { return Take(Remaining()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A directory of this process for the files a target works on; removed when
// the process exits normally. Under $TMPDIR (or /tmp). The directory object
// is itself the static that removes it: a clean-up registered with atexit
// while the static was being built would run after the static's destructor.
class ScratchDirectory {
public:
    ScratchDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vtkm-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline const std::filesystem::path& ScratchDir() {
    static const ScratchDirectory dir;
    return dir.Path();
}

inline std::filesystem::path ScratchPath(const char* name) { return ScratchDir() / name; }

inline void WriteWholeFile(const std::filesystem::path& path, const void* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        FUZZ_CHECK(n > 0);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

inline void WriteWholeFile(const std::filesystem::path& path, const Bytes& bytes) {
    WriteWholeFile(path, bytes.data(), bytes.size());
}

inline Bytes ReadWholeFile(const std::filesystem::path& path) {
    Bytes out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    unsigned char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        FUZZ_CHECK(n >= 0);
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

inline bool PathExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

inline void RemovePath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The number of descriptors open in this process.
inline int OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    FUZZ_CHECK(dir != nullptr);
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the listing's own
}

// ---------------------------------------------------------------------------
// Fixed secrets of the fuzz runs. No byte is zero, so the data key can also be
// given to DecryptStream as a C string.

inline const unsigned char* FixedDataKey() {
    static const unsigned char key[32] = {0x5a, 0x17, 0xc3, 0x88, 0x41, 0x9e, 0x2d, 0x70, 0xb6, 0x0b, 0xe4,
                                          0x39, 0xf1, 0x62, 0xad, 0x15, 0x7c, 0xd8, 0x23, 0x9a, 0x4f, 0xe6,
                                          0x31, 0xbb, 0x06, 0x95, 0x58, 0xca, 0x1f, 0x74, 0xa2, 0xef};
    return key;
}

// The id under which the fixed store holds FixedDataKey.
inline GUID FixedKeyId() {
    GUID id{};
    VBase::String2Guid(id, L"{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    return id;
}

inline const char* FixedKeyFileBytes() { return "vtkm fuzz key file: not a secret of any real store\n"; }

inline VEncryptor::AESEncryptorDecryptor* NewDataEncryptor() {
    return VEncryptor::CreateAESEncryptorDecryptor(FixedDataKey(), 32, VEncryptor::AES_ENCRYPTION_VERSION_3);
}

// ---------------------------------------------------------------------------
// Block streams and the key store.

struct ReleaseWrite {
    void operator()(VSerialization::WriteBlockStream* s) const noexcept { s->Release(); }
};
struct ReleaseRead {
    void operator()(VSerialization::ReadBlockStream* s) const noexcept { s->Release(); }
};
using WritePtr = std::unique_ptr<VSerialization::WriteBlockStream, ReleaseWrite>;
using ReadPtr = std::unique_ptr<VSerialization::ReadBlockStream, ReleaseRead>;

inline Bytes ContentsOf(VSerialization::WriteBlockStream& stream) {
    std::unique_ptr<VDataType::Binary> contents(stream.GetContents());
    FUZZ_CHECK(contents != nullptr);
    return Bytes(contents->GetData(), contents->GetData() + contents->GetSize());
}

inline ReadPtr ReaderOver(const Bytes& bytes) {
    return ReadPtr(VSerialization::ConvertBinary2ReadBlockStream(
        VDataType::CreateBinary(bytes.data(), bytes.size(), nullptr), nullptr));
}

// The tag that begins a current key-store file, with its zero byte.
inline constexpr char kStoreTag[] = "VLTN_KEY_STORE_VER_1.2";
inline constexpr std::size_t kStoreTagLength = sizeof kStoreTag;

// One record of a key store as this harness writes it.
struct StoreRecord {
    GUID id;
    Bytes key;
};

// The plaintext of a key store: block 10 { i32 count, count x (GUID, i32
// length, raw key), raw 16-byte timestamp }.
inline Bytes StorePlaintext(const std::vector<StoreRecord>& records) {
    WritePtr stream(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    stream->BeginBlock(10);
    stream->WriteInt32(static_cast<std::int32_t>(records.size()));
    for (const StoreRecord& r : records) {
        stream->WriteGUID(r.id);
        stream->WriteInt32(static_cast<std::int32_t>(r.key.size()));
        stream->WriteBytes(r.key.data(), static_cast<std::uint32_t>(r.key.size()));
    }
    unsigned char saved[16];
    VDataType::DateTime(2024, 5, 17, 12, 30, 0, 0, 0, 0).SaveObj(sizeof saved, saved, 0);
    stream->WriteBytes(saved, sizeof saved);
    stream->EndBlock();
    return ContentsOf(*stream);
}

// A whole key-store file: the tag, then `plaintext` encrypted under `masterKey`.
inline Bytes StoreFile(const VSecret::Bytes& masterKey, const Bytes& plaintext) {
    std::unique_ptr<VEncryptor::AESEncryptorDecryptor> encryptor(VEncryptor::CreateAESEncryptorDecryptor(
        masterKey.GetData(), masterKey.GetSize(), VEncryptor::AES_ENCRYPTION_VERSION_3));
    FUZZ_CHECK(encryptor != nullptr);
    std::size_t length = 0;
    unsigned char* sealed = encryptor->EncryptBuffer(plaintext.data(), plaintext.size(), &length);
    FUZZ_CHECK(sealed != nullptr);
    Bytes file(kStoreTagLength + length);
    std::memcpy(file.data(), kStoreTag, kStoreTagLength);
    std::memcpy(file.data() + kStoreTagLength, sealed, length);
    std::free(sealed);
    return file;
}

struct ReleaseKeyManager {
    void operator()(KeyManager::KeyManager* km) const noexcept { km->Release(); }
};
using KeyManagerPtr = std::unique_ptr<KeyManager::KeyManagerImpl, ReleaseKeyManager>;

// A key manager initialised on the fixed key file with a store (at
// `storeName` in the scratch directory) that holds FixedDataKey as
// FixedKeyId. Costs two key derivations: call it once per process.
inline KeyManagerPtr FixedKeyManager(const char* storeName) {
    const std::filesystem::path keyFile = ScratchPath("fixed.key");
    const std::filesystem::path store = ScratchPath(storeName);
    WriteWholeFile(keyFile, FixedKeyFileBytes(), std::strlen(FixedKeyFileBytes()));
    RemovePath(store);
    KeyManager::KeyManager* made = nullptr;
    FUZZ_CHECK(KeyManager::CreateKeyManager(&made, store.wstring().c_str(), keyFile.wstring().c_str()) == S_OK);
    KeyManagerPtr km(static_cast<KeyManager::KeyManagerImpl*>(made));
    FUZZ_CHECK(km->Initialize(false) == S_OK);  // no store yet: derives the master key
    const Bytes key(FixedDataKey(), FixedDataKey() + 32);
    WriteWholeFile(store, StoreFile(*km->GetMasterKey(), StorePlaintext({{FixedKeyId(), key}})));
    FUZZ_CHECK(km->Initialize(true) == S_OK);
    bool present = false;
    FUZZ_CHECK(km->HasKey(FixedKeyId(), &present) == S_OK && present);
    return km;
}

struct DeleteEncryptor {
    void operator()(KeyManager::EncryptorWrapper* e) const noexcept { delete e; }
};
using EncryptorWrapperPtr = std::unique_ptr<KeyManager::EncryptorWrapper, DeleteEncryptor>;

// An encryptor for FixedKeyId of `km`.
inline EncryptorWrapperPtr FixedEncryptor(KeyManager::KeyManager* km) {
    EncryptorWrapperPtr e(KeyManager::CreateEncryptorDecryptorW(FixedKeyId(), km, nullptr));
    FUZZ_CHECK(e != nullptr);
    return e;
}

// A memory contract that grants up to `limit` bytes in all.
class LimitedContract : public VBase::MemoryContract {
public:
    explicit LimitedContract(std::uint64_t limit) : limit_(limit) {}
    int Request(std::uint32_t bytes) override { return granted_ + bytes <= limit_ ? 0 : 1; }
    void Commit(std::uint32_t bytes) override {
        granted_ += bytes;
        FUZZ_CHECK(granted_ <= limit_);
    }

private:
    std::uint64_t limit_;
    std::uint64_t granted_ = 0;
};

// The stream header and first value that begin every stream form and
// whole-file form: the block-stream header, then the tag as a narrow string.
inline bool BeginsWithPayloadTag(const Bytes& bytes) {
    static const unsigned char head[24] = {0x89, 0x42, 0x4C, 0x4B, 1, 0, 0, 0, 0, 0, 0, 0,
                                           0,    0,    0,    0,    7, 0, 0, 0, 19, 0, 0, 0};
    return bytes.size() >= 43 && std::memcmp(bytes.data(), head, sizeof head) == 0 &&
           std::memcmp(bytes.data() + 24, "VLTN_ENCRYPT_VER_10", 19) == 0;
}

}  // namespace vtkm_fuzz
