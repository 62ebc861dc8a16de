// The AES encryptor's buffer operations and its container.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "services/VEncryptor.h"
#include "services/encryption/Cobblestone.h"

namespace {

using Bytes = std::vector<unsigned char>;
using VEncryptor::detail::Cobblestone;

constexpr std::size_t kPreamble = 4;
constexpr std::size_t kHeader = kPreamble + 24 + 32;
constexpr std::size_t kFull = 16384 + 16;
constexpr std::size_t MiB = 1024 * 1024;

Bytes TestKey(unsigned char first = 0) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + i);
    return key;
}

Bytes Pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 31 + (i >> 8));
    return b;
}

using EncryptorPtr = std::unique_ptr<VEncryptor::AESEncryptorDecryptor>;

EncryptorPtr MakeEncryptor(const Bytes& key) {
    return EncryptorPtr(VEncryptor::CreateAESEncryptorDecryptor(key.data(), key.size(), VEncryptor::AES_ENCRYPTION_VERSION_3));
}

struct FreeDeleter {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};

// Runs a buffer operation; nullopt-like empty optional when it returned null.
struct Result {
    bool ok;
    Bytes bytes;
};
Result Encrypt(VEncryptor::AESEncryptorDecryptor& e, const Bytes& plain) {
    std::size_t length = 12345;
    std::unique_ptr<unsigned char, FreeDeleter> out(e.EncryptBuffer(plain.data(), plain.size(), &length));
    if (!out) return {false, Bytes(length)};
    return {true, Bytes(out.get(), out.get() + length)};
}
Result Decrypt(VEncryptor::AESEncryptorDecryptor& e, const Bytes& sealed) {
    std::size_t length = 12345;
    std::unique_ptr<unsigned char, FreeDeleter> out(e.DecryptBuffer(sealed.data(), sealed.size(), &length));
    if (!out) return {false, Bytes(length)};
    return {true, Bytes(out.get(), out.get() + length)};
}

TEST(AesEncryptorFactory, RefusesOtherKeyLengthsAndVersions) {
    const Bytes key = TestKey();
    EXPECT_NE(MakeEncryptor(key), nullptr);
    for (std::size_t length : {0u, 1u, 16u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        Bytes other(length, 7);
        EXPECT_EQ(VEncryptor::CreateAESEncryptorDecryptor(other.data(), other.size(), VEncryptor::AES_ENCRYPTION_VERSION_3),
                  nullptr);
    }
    EXPECT_EQ(VEncryptor::CreateAESEncryptorDecryptor(nullptr, 32, VEncryptor::AES_ENCRYPTION_VERSION_3), nullptr);
    for (std::uint32_t version : {0u, 1u, 2u, 4u}) {
        EXPECT_EQ(VEncryptor::CreateAESEncryptorDecryptor(key.data(), key.size(),
                                                          static_cast<VEncryptor::AESEncryptionVersion>(version)),
                  nullptr);
    }
    EXPECT_EQ(MakeEncryptor(key)->GetMaxChunkSize(), 1048576u);
}

// The container of a fixed key, salt and plaintext, byte for byte.
TEST(AesContainer, KnownAnswer) {
    const Bytes key = TestKey();
    Bytes salt(24);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(0x64 + i);
    const std::string expected =
        "c3564b016465666768696a6b6c6d6e6f707172737475767778797a7b3ee92e976400fe3be54d989f48be987bb095cb31d75ef8fdc547a8"
        "5997affc83eb9c319ab0d170a5e5288285ca64b695a68e2d8438";

    auto cobblestone = Cobblestone::Create(key.data(), key.size());
    ASSERT_NE(cobblestone, nullptr);
    const unsigned char preamble[] = {0xC3, 0x56, 0x4B, 0x01};
    const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
    std::size_t bodySize = 0;
    ASSERT_TRUE(Cobblestone::SealedSize(plain.size(), &bodySize));
    Bytes container(kPreamble + bodySize);
    std::memcpy(container.data(), preamble, kPreamble);
    ASSERT_TRUE(cobblestone->Seal(salt.data(), preamble, plain, container.data() + kPreamble));
    EXPECT_EQ(vtkm_test::ToHex(container.data(), container.size()), expected);

    auto encryptor = MakeEncryptor(key);
    const Result opened = Decrypt(*encryptor, vtkm_test::FromHex(expected));
    ASSERT_TRUE(opened.ok);
    EXPECT_TRUE(opened.bytes == plain);
}

// Sizes around the chunk size and the maximum chunk size: the container has
// the expected length and layout, decrypts back, and two encryptions of the
// same data differ (fresh salt).
TEST(AesContainer, RoundTripsEverySize) {
    auto encryptor = MakeEncryptor(TestKey());
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
                             std::size_t{3 * 16384}, MiB, MiB + 1}) {
        SCOPED_TRACE(size);
        const Bytes plain = Pattern(size);
        const Result sealed = Encrypt(*encryptor, plain);
        ASSERT_TRUE(sealed.ok);
        EXPECT_EQ(sealed.bytes.size(), kHeader + size / 16384 * kFull + size % 16384 + 16);
        EXPECT_EQ(vtkm_test::ToHex(sealed.bytes.data(), 4), "c3564b01");

        const Result opened = Decrypt(*encryptor, sealed.bytes);
        ASSERT_TRUE(opened.ok);
        EXPECT_TRUE(opened.bytes == plain);

        const Result second = Encrypt(*encryptor, plain);
        ASSERT_TRUE(second.ok);
        EXPECT_FALSE(second.bytes == sealed.bytes);
        EXPECT_NE(std::memcmp(second.bytes.data() + 4, sealed.bytes.data() + 4, 24), 0);
    }
}

TEST(AesContainer, BadArgumentsGiveNullAndZeroLength) {
    auto encryptor = MakeEncryptor(TestKey());
    const Bytes plain = Pattern(10);
    EXPECT_EQ(encryptor->EncryptBuffer(plain.data(), plain.size(), nullptr), nullptr);
    EXPECT_EQ(encryptor->DecryptBuffer(plain.data(), plain.size(), nullptr), nullptr);
    std::size_t length = 99;
    EXPECT_EQ(encryptor->EncryptBuffer(nullptr, 1, &length), nullptr);
    EXPECT_EQ(length, 0u);
    length = 99;
    EXPECT_EQ(encryptor->DecryptBuffer(nullptr, 0, &length), nullptr);
    EXPECT_EQ(length, 0u);
    // An empty plaintext may come as a null pointer.
    length = 0;
    std::unique_ptr<unsigned char, FreeDeleter> sealed(encryptor->EncryptBuffer(nullptr, 0, &length));
    ASSERT_NE(sealed, nullptr);
    std::unique_ptr<unsigned char, FreeDeleter> opened(encryptor->DecryptBuffer(sealed.get(), length, &length));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(length, 0u);
}

// Every single-bit change of a small container fails: preamble, salt,
// commitment, chunk and tag alike.
TEST(AesContainer, EveryFlippedBitFails) {
    auto encryptor = MakeEncryptor(TestKey());
    const Result sealed = Encrypt(*encryptor, Pattern(40));
    ASSERT_TRUE(sealed.ok);
    for (std::size_t bit = 0; bit < sealed.bytes.size() * 8; ++bit) {
        Bytes bad = sealed.bytes;
        bad[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        const Result opened = Decrypt(*encryptor, bad);
        ASSERT_FALSE(opened.ok) << "bit " << bit;
        ASSERT_EQ(opened.bytes.size(), 0u);
    }
}

// In a container of several chunks, a change in each region of each chunk
// fails, and so do swapped chunks.
TEST(AesContainer, TamperedRegionsOfLongContainersFail) {
    auto encryptor = MakeEncryptor(TestKey());
    const Result sealed = Encrypt(*encryptor, Pattern(2 * 16384 + 100));
    ASSERT_TRUE(sealed.ok);
    const struct {
        const char* region;
        std::size_t offset;
    } cases[] = {
        {"magic", 0},
        {"kind", 3},
        {"salt", 4 + 23},
        {"commitment", 28},
        {"commitment end", 59},
        {"chunk 0 body", kHeader},
        {"chunk 0 tag", kHeader + kFull - 1},
        {"chunk 1 body", kHeader + kFull + 5000},
        {"chunk 1 tag", kHeader + 2 * kFull - 16},
        {"final chunk body", kHeader + 2 * kFull},
        {"final chunk tag", sealed.bytes.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        Bytes bad = sealed.bytes;
        bad[c.offset] ^= 0x80;
        EXPECT_FALSE(Decrypt(*encryptor, bad).ok);
    }
    Bytes swapped = sealed.bytes;
    std::swap_ranges(swapped.begin() + kHeader, swapped.begin() + kHeader + kFull, swapped.begin() + kHeader + kFull);
    EXPECT_FALSE(Decrypt(*encryptor, swapped).ok);
}

// The kind byte is bound by the commitment, and each kind opens through its
// own operation only: buffer decryption opens a genuine kind 01 container,
// but neither one relabelled as another kind nor a genuine container of kind
// 02 (file) or 03 (stream form).
TEST(AesContainer, KindIsAuthenticatedAndOpensOnlyItsOwnPath) {
    const Bytes key = TestKey();
    auto encryptor = MakeEncryptor(key);
    const Bytes plain = Pattern(100);
    Result sealed = Encrypt(*encryptor, plain);
    ASSERT_TRUE(sealed.ok);
    sealed.bytes[3] = 0x02;
    EXPECT_FALSE(Decrypt(*encryptor, sealed.bytes).ok);

    auto cobblestone = Cobblestone::Create(key.data(), key.size());
    const Bytes salt(24, 9);
    for (unsigned char kind : {0x01, 0x02, 0x03}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const unsigned char preamble[] = {0xC3, 0x56, 0x4B, kind};
        Bytes genuine(kHeader + plain.size() + 16);
        std::memcpy(genuine.data(), preamble, 4);
        ASSERT_TRUE(cobblestone->Seal(salt.data(), preamble, plain, genuine.data() + 4));
        const Result opened = Decrypt(*encryptor, genuine);
        EXPECT_EQ(opened.ok, kind == 0x01);
        if (opened.ok) {
            EXPECT_TRUE(opened.bytes == plain);
        }
    }
}

// Cutting a container at any chunk boundary, or anywhere in a short one, and
// appending bytes all fail. A plaintext of whole chunks ends with an empty
// chunk that may not be dropped either.
TEST(AesContainer, TruncationAndExtensionFail) {
    auto encryptor = MakeEncryptor(TestKey());
    const Result small = Encrypt(*encryptor, Pattern(30));
    ASSERT_TRUE(small.ok);
    for (std::size_t length = 0; length < small.bytes.size(); ++length) {
        ASSERT_FALSE(Decrypt(*encryptor, Bytes(small.bytes.begin(), small.bytes.begin() + length)).ok) << length;
    }

    for (std::size_t size : {std::size_t{2 * 16384}, std::size_t{2 * 16384 + 7}}) {
        SCOPED_TRACE(size);
        const Result sealed = Encrypt(*encryptor, Pattern(size));
        ASSERT_TRUE(sealed.ok);
        for (std::size_t boundary : {kPreamble, kHeader, kHeader + kFull, kHeader + 2 * kFull}) {
            for (std::size_t length : {boundary - 1, boundary, boundary + 1}) {
                if (length >= sealed.bytes.size()) continue;
                EXPECT_FALSE(Decrypt(*encryptor, Bytes(sealed.bytes.begin(), sealed.bytes.begin() + length)).ok)
                    << length;
            }
        }
        for (std::size_t extra : {1u, 16u, 17u}) {
            Bytes longer = sealed.bytes;
            longer.insert(longer.end(), extra, 0);
            EXPECT_FALSE(Decrypt(*encryptor, longer).ok) << extra;
        }
        // A valid empty chunk appended (the next nonce is not known to an
        // attacker, but even bytes from the container itself must not pass).
        Bytes doubled = sealed.bytes;
        doubled.insert(doubled.end(), sealed.bytes.end() - 16, sealed.bytes.end());
        EXPECT_FALSE(Decrypt(*encryptor, doubled).ok);
    }
}

TEST(AesContainer, WrongKeyFails) {
    auto encryptor = MakeEncryptor(TestKey());
    auto other = MakeEncryptor(TestKey(1));
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{20000}}) {
        const Result sealed = Encrypt(*encryptor, Pattern(size));
        ASSERT_TRUE(sealed.ok);
        EXPECT_FALSE(Decrypt(*other, sealed.bytes).ok) << size;
    }
}

// A failed decryption leaves the encryptor usable.
TEST(AesContainer, EncryptorRecoversAfterAFailure) {
    auto encryptor = MakeEncryptor(TestKey());
    const Bytes plain = Pattern(20000);
    const Result sealed = Encrypt(*encryptor, plain);
    ASSERT_TRUE(sealed.ok);
    Bytes bad = sealed.bytes;
    bad[kHeader + 10] ^= 1;
    EXPECT_FALSE(Decrypt(*encryptor, bad).ok);
    const Result opened = Decrypt(*encryptor, sealed.bytes);
    ASSERT_TRUE(opened.ok);
    EXPECT_TRUE(opened.bytes == plain);
}

}  // namespace
