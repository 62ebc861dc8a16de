// Known answers from the Wycheproof vector files: Cobblestone-256 (C2SP
// chunked encryption), AES-256-GCM with 96-bit nonces, HKDF-SHA-512.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "Json.h"
#include "TestSupport.h"
#include "services/encryption/AesGcm.h"
#include "services/encryption/Cobblestone.h"
#include "services/encryption/Hkdf.h"
#include "services/encryption/Primitives.h"

namespace {

using Bytes = std::vector<unsigned char>;
using VEncryptor::detail::AesGcm256;
using VEncryptor::detail::ByteView;
using VEncryptor::detail::Cobblestone;
using VEncryptor::detail::Hmac;

// Vector files are read from the source tree under VTKM_SOURCE_DIR and parsed as JSON.
vtkm_test::json::Value LoadVectors(const char* name) {
    return vtkm_test::json::Parse(vtkm_test::ReadFile(std::string(VTKM_SOURCE_DIR "/tests/services/encryption/vectors/wycheproof/") + name));
}

Bytes Hex(const vtkm_test::json::Value& v) { return vtkm_test::FromHex(v.Str()); }

std::string HexOf(const Bytes& b) { return vtkm_test::ToHex(b.data(), b.size()); }

// The chunked-encryption vectors store each ciphertext zlib-compressed.
Bytes Inflate(const Bytes& in) {
    // A zero-initialised z_stream leaves zalloc, zfree and opaque null, which tells zlib to use
    // its default allocator.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
    Bytes out;
    unsigned char buffer[65536];
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    // Each pass refills the 64 KiB buffer until Z_STREAM_END. Any other code, including
    // Z_BUF_ERROR when the input ends before the stream does, frees the stream and throws.
    while (rc != Z_STREAM_END) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw std::runtime_error("inflate failed");
        }
        // The bytes produced in a pass are the buffer size minus the space inflate left unused.
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    }
    inflateEnd(&z);
    return out;
}

std::string Sha512Hex(const unsigned char* data, std::size_t size) {
    unsigned char digest[64];
    const ByteView piece(data, size);
    // Hash takes a span of pieces; here there is a single piece.
    EXPECT_TRUE(VEncryptor::detail::Crypto().Hash(VEncryptor::detail::Digest::kSha512, std::span(&piece, 1), digest));
    return vtkm_test::ToHex(digest, sizeof digest);
}

// Counts the vectors that a loop ran, so a file read wrongly cannot pass by
// running nothing.
std::size_t CountTests(const vtkm_test::json::Value& root) {
    std::size_t n = 0;
    for (const auto& group : root["testGroups"].Array()) n += group["tests"].Array().size();
    return n;
}

TEST(Wycheproof, CobblestoneChunkedEncryption) {
    const auto root = LoadVectors("c2sp_chunked_encryption_aes_256_gcm_test.json");
    // Checks the file's declared count against the tests actually present.
    ASSERT_EQ(static_cast<std::size_t>(root["numberOfTests"].Int()), CountTests(root));
    std::size_t valid = 0;
    std::size_t invalid = 0;
    for (const auto& group : root["testGroups"].Array()) {
        for (const auto& test : group["tests"].Array()) {
            SCOPED_TRACE("tcId " + std::to_string(test["tcId"].Int()) + ": " + test["comment"].Str());
            const Bytes key = Hex(test["key"]);
            const Bytes context = Hex(test["ctx"]);
            const Bytes sealed = Inflate(Hex(test["ct"]));
            const bool expectValid = test["result"].Str() == "valid";
            bool headerFailure = false;
            // A vector flagged HeaderFailure must be refused by BeginOpen, before any chunk is
            // read.
            for (const auto& flag : test["flags"].Array()) headerFailure |= flag.Str() == "HeaderFailure";

            auto cobblestone = Cobblestone::Create(key.data(), key.size());
            // A key that Create refuses must belong to an invalid vector and have a size other
            // than kKeySize.
            if (cobblestone == nullptr) {
                EXPECT_FALSE(expectValid);
                EXPECT_NE(key.size(), Cobblestone::kKeySize);
                ++invalid;
                continue;
            }
            // A header failure is found before any chunk: the commitment
            // check (or the length) refuses it.
            if (headerFailure && sealed.size() >= Cobblestone::kHeaderSize) {
                EXPECT_FALSE(cobblestone->BeginOpen(sealed.data(), context));
            }
            std::size_t plainSize = 0;
            // When PlaintextSize rejects the sealed length, Open is never called and `opened`
            // stays false.
            const bool sizeOk = Cobblestone::PlaintextSize(sealed.size(), &plainSize);
            Bytes plain(sizeOk ? plainSize : 0);
            const bool opened = sizeOk && cobblestone->Open(context, sealed, plain.data());
            if (!expectValid) {
                EXPECT_FALSE(opened);
                ++invalid;
                continue;
            }
            ++valid;
            ASSERT_TRUE(opened);
            EXPECT_EQ(plain.size(), static_cast<std::size_t>(test["msgLength"].Int()));
            EXPECT_EQ(Sha512Hex(plain.data(), plain.size()), test["msgSha512"].Str());

            // Sealing the plaintext again with the vector's salt gives its bytes.
            std::size_t sealedSize = 0;
            ASSERT_TRUE(Cobblestone::SealedSize(plain.size(), &sealedSize));
            ASSERT_EQ(sealedSize, sealed.size());
            Bytes again(sealedSize);
            // The first argument points at the vector's own sealed bytes. The new output must
            // equal them byte for byte, so sealing is deterministic given those bytes.
            ASSERT_TRUE(cobblestone->Seal(sealed.data(), context, plain, again.data()));
            EXPECT_TRUE(again == sealed);
        }
    }
    // Fixed totals pin the file, so vectors that are silently skipped or misclassified show up
    // here.
    EXPECT_EQ(valid, 10u);
    EXPECT_EQ(invalid, 25u);
}

TEST(Wycheproof, AesGcm256With96BitNonces) {
    const auto root = LoadVectors("aes_gcm_test.json");
    auto gcm = AesGcm256::Create();
    ASSERT_NE(gcm, nullptr);
    std::size_t run = 0;
    for (const auto& group : root["testGroups"].Array()) {
        // Only groups with 256-bit keys and 96-bit nonces are run; their tag size must then be 128
        // bits.
        if (group["keySize"].Int() != 256 || group["ivSize"].Int() != 96) continue;
        ASSERT_EQ(group["tagSize"].Int(), 128);
        for (const auto& test : group["tests"].Array()) {
            SCOPED_TRACE("tcId " + std::to_string(test["tcId"].Int()) + ": " + test["comment"].Str());
            ++run;
            const Bytes key = Hex(test["key"]);
            const Bytes iv = Hex(test["iv"]);
            const Bytes aad = Hex(test["aad"]);
            const Bytes msg = Hex(test["msg"]);
            const Bytes ct = Hex(test["ct"]);
            const Bytes tag = Hex(test["tag"]);
            ASSERT_EQ(iv.size(), AesGcm256::kNonceSize);
            // Keys differ from vector to vector, so the key is set again before each one.
            ASSERT_TRUE(gcm->SetKey(key.data()));

            // `plain` starts zeroed, so after a failed Open any non-zero byte is leaked
            // unauthenticated output.
            Bytes plain(ct.size());
            const bool opened = gcm->Open(iv.data(), aad, ct.data(), ct.size(), tag.data(), plain.data());
            if (test["result"].Str() != "valid") {
                EXPECT_FALSE(opened);
                EXPECT_TRUE(plain == Bytes(ct.size(), 0)) << "unauthenticated plaintext left behind";
                continue;
            }
            ASSERT_TRUE(opened);
            EXPECT_EQ(HexOf(plain), HexOf(msg));

            Bytes sealed(msg.size());
            unsigned char sealedTag[AesGcm256::kTagSize];
            ASSERT_TRUE(gcm->Seal(iv.data(), aad, msg.data(), msg.size(), sealed.data(), sealedTag));
            EXPECT_EQ(HexOf(sealed), HexOf(ct));
            EXPECT_EQ(vtkm_test::ToHex(sealedTag, sizeof sealedTag), HexOf(tag));
        }
    }
    // The count guards against the group filter silently matching nothing.
    EXPECT_EQ(run, 66u);
}

TEST(Wycheproof, HkdfSha512Expand) {
    const auto root = LoadVectors("hkdf_sha512_test.json");
    ASSERT_EQ(static_cast<std::size_t>(root["numberOfTests"].Int()), CountTests(root));
    std::size_t run = 0;
    for (const auto& group : root["testGroups"].Array()) {
        for (const auto& test : group["tests"].Array()) {
            SCOPED_TRACE("tcId " + std::to_string(test["tcId"].Int()));
            ++run;
            const Bytes ikm = Hex(test["ikm"]);
            const Bytes salt = Hex(test["salt"]);
            const Bytes info = Hex(test["info"]);
            const auto size = static_cast<std::size_t>(test["size"].Int());

            // The extract step is not part of the service (its input key is
            // already uniform); compute it here and expand through the service.
            // An empty salt stands for 64 zero bytes, which HMAC pads to the same block.
            unsigned char prk[64];
            const unsigned char zeros[64] = {};
            auto extract = Hmac::Create(Hmac::Digest::kSha512, salt.empty() ? ByteView(zeros) : ByteView(salt));
            ASSERT_NE(extract, nullptr);
            const ByteView input[] = {ikm};
            ASSERT_TRUE(extract->Compute(input, prk));
            auto hmac = Hmac::Create(Hmac::Digest::kSha512, ByteView(prk));
            ASSERT_NE(hmac, nullptr);
            Bytes okm(size);
            const ByteView pieces[] = {info};
            // Returns false when the output size exceeds what expansion allows, which is how the
            // invalid vectors are rejected.
            const bool ok = VEncryptor::detail::HkdfExpand(*hmac, pieces, okm.data(), okm.size());
            if (test["result"].Str() != "valid") {
                EXPECT_FALSE(ok);
                continue;
            }
            ASSERT_TRUE(ok);
            EXPECT_EQ(HexOf(okm), test["okm"].Str());
        }
    }
    EXPECT_EQ(run, 83u);
}

// The info of an expansion may come in pieces; the result is that of their
// concatenation, including empty pieces.
TEST(Hkdf, InfoPiecesActAsTheirConcatenation) {
    const unsigned char key[64] = {1, 2, 3};
    auto hmac = Hmac::Create(Hmac::Digest::kSha512, ByteView(key, sizeof key));
    ASSERT_NE(hmac, nullptr);
    const Bytes whole = vtkm_test::FromHex("00112233445566778899");
    Bytes a(200);
    Bytes b(200);
    const ByteView one[] = {whole};
    // The info is split three bytes / empty / seven bytes, which must give the same output as the
    // whole.
    const ByteView split[] = {ByteView(whole.data(), 3), ByteView(), ByteView(whole.data() + 3, 7)};
    ASSERT_TRUE(VEncryptor::detail::HkdfExpand(*hmac, one, a.data(), a.size()));
    ASSERT_TRUE(VEncryptor::detail::HkdfExpand(*hmac, split, b.data(), b.size()));
    EXPECT_TRUE(a == b);
    // The longest output, and one byte more.
    Bytes longest(255 * 64 + 1);
    EXPECT_TRUE(VEncryptor::detail::HkdfExpand(*hmac, one, longest.data(), 255 * 64));
    EXPECT_FALSE(VEncryptor::detail::HkdfExpand(*hmac, one, longest.data(), longest.size()));
}

}  // namespace
