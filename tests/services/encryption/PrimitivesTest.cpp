// The crypto primitives, every implementation the build holds: known answers
// for what the Wycheproof files do not cover (the digests, PBKDF2, HMAC with
// RIPEMD-160, AES-256-CTR), failures that must leave nothing behind, and, when
// the build holds both libraries, each one's output opened or recomputed by
// the other, so that a file written by one build reads in the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
using VEncryptor::detail::CryptoPrimitives;
using VEncryptor::detail::Digest;
using VEncryptor::detail::Hmac;

// Only the libraries compiled in are listed. With neither macro set the list is empty and the
// suite instantiates no tests.
std::vector<const CryptoPrimitives*> Implementations() {
    std::vector<const CryptoPrimitives*> all;
#if VTKM_TEST_OPENSSL
    all.push_back(&VEncryptor::detail::OpenSslPrimitives());
#endif
#if VTKM_TEST_GCRYPT
    all.push_back(&VEncryptor::detail::GcryptPrimitives());
#endif
    return all;
}

// gtest needs a distinct alphanumeric name per parameter. Any implementation whose Name() does not
// begin with the seven characters "OpenSSL" is labelled Gcrypt.
std::string ImplementationName(const testing::TestParamInfo<const CryptoPrimitives*>& info) {
    return std::string(info.param->Name()).substr(0, 7) == "OpenSSL" ? "OpenSsl" : "Gcrypt";
}

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string HexOf(const Bytes& b) { return vtkm_test::ToHex(b.data(), b.size()); }

// Bytes that differ from one call to the next without a generator of their own.
Bytes Pattern(std::size_t size, unsigned seed) {
    // The i >> 8 term breaks the 256-byte period of i * 131 modulo 256. For example, with seed 1
    // byte 0 is 7 and byte 256 is 8, so longer buffers do not simply repeat.
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

class Primitives : public testing::TestWithParam<const CryptoPrimitives*> {
protected:
    // Bound once per test object from the instantiation's parameter, which gtest has already set
    // by the time members are initialised.
    const CryptoPrimitives& crypto = *GetParam();
};

TEST_P(Primitives, DigestsGiveTheirKnownAnswers) {
    struct Case {
        Digest digest;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {Digest::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Digest::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Digest::kSha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442364"
         "3ce80e2a9ac94fa54ca49f"},
        {Digest::kRipemd160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The same input in one piece and cut in two (with an empty piece).
        const Bytes input = FromText(c.input);
        const std::size_t half = input.size() / 2;
        const ByteView whole[] = {input};
        // For "abc" half is 1, giving the pieces "a", an empty view and "bc"; for the empty input
        // all three pieces are empty. Both runs must hash to the same digest as the whole input.
        const ByteView cut[] = {ByteView(input.data(), half), ByteView(), ByteView(input.data() + half, input.size() - half)};
        // DigestSize gives the output length, so the same code covers the 32-, 64- and 20-byte
        // digests.
        Bytes a(VEncryptor::detail::DigestSize(c.digest));
        Bytes b(a.size());
        ASSERT_TRUE(crypto.Hash(c.digest, whole, a.data()));
        ASSERT_TRUE(crypto.Hash(c.digest, cut, b.data()));
        EXPECT_EQ(HexOf(a), c.expected);
        EXPECT_EQ(HexOf(b), c.expected);
    }
}

TEST_P(Primitives, Pbkdf2GivesItsKnownAnswers) {
    // SHA-256: the PBKDF2 vector of RFC 7914 (section 11), "passwd"/"salt"/1.
    Bytes out(64);
    ASSERT_TRUE(crypto.Pbkdf2(Digest::kSha256, FromText("passwd"), FromText("salt"), 1, out.data(), out.size()));
    EXPECT_EQ(HexOf(out),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b8"
              "45b1e30bd509112041d3a19783");
    // RIPEMD-160 (the legacy scheme's), with the empty password it may meet.
    Bytes a(20), b(20);
    // No published vector is used for RIPEMD-160 here. Two identical calls only show that the
    // result is repeatable, and the next check that it is not all zero.
    ASSERT_TRUE(crypto.Pbkdf2(Digest::kRipemd160, ByteView(), Pattern(16, 1), 3, a.data(), a.size()));
    ASSERT_TRUE(crypto.Pbkdf2(Digest::kRipemd160, ByteView(), Pattern(16, 1), 3, b.data(), b.size()));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Bytes(20));
}

// PBKDF2 as RFC 8018 defines it, over the implementation's own HMAC: the
// reference for the derivation's fast path, across the sizes where HMAC keys
// and SHA-256 blocks change shape.
Bytes Pbkdf2ByDefinition(const CryptoPrimitives& crypto, Digest digest, const Bytes& password, const Bytes& salt,
                         std::uint32_t iterations, std::size_t size) {
    // The password is the HMAC key for every block and iteration. The same mac object is reused,
    // relying on each Compute starting again from the key.
    auto mac = crypto.NewMac(digest, password);
    const std::size_t hashSize = VEncryptor::detail::DigestSize(digest);
    Bytes out;
    // Block indices start at 1 and are appended to the salt as four big-endian bytes. The last
    // block is cut to what is still needed: for 33 bytes of SHA-256, block 1 gives 32 bytes and
    // block 2 gives 1.
    for (std::uint32_t block = 1; out.size() < size; ++block) {
        const unsigned char index[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
                                        static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        const ByteView first[] = {salt, ByteView(index, 4)};
        Bytes u(hashSize), t(hashSize);
        EXPECT_TRUE(mac->Compute(first, u.data()));
        t = u;
        for (std::uint32_t i = 1; i < iterations; ++i) {
            // A copy is taken because Compute writes into u while the input view would otherwise
            // point at u itself.
            const Bytes previous = u;
            const ByteView pieces[] = {previous};
            EXPECT_TRUE(mac->Compute(pieces, u.data()));
            for (std::size_t k = 0; k < hashSize; ++k) t[k] ^= u[k];
        }
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(std::min(hashSize, size - out.size())));
    }
    return out;
}

TEST_P(Primitives, Pbkdf2Sha256AgreesWithItsDefinitionAcrossSizes) {
    // RFC 7914, section 11: the second PBKDF2-HMAC-SHA256 vector.
    Bytes out(64);
    ASSERT_TRUE(crypto.Pbkdf2(Digest::kSha256, FromText("Password"), FromText("NaCl"), 80000, out.data(), out.size()));
    EXPECT_EQ(HexOf(out),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272b"
              "debba1d078478f62b397f33c8d");
    // SHA-256 works on 64-byte blocks, so passwords of 63, 64, 65 and 200 bytes fall on either
    // side of the size at which an HMAC key is hashed first. A salt of 51 bytes plus the 4-byte
    // index is 55 bytes, which still fits one padded block, while 52 bytes needs a second block.
    // Output sizes 31 to 33 straddle one digest.
    for (std::size_t passwordSize : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
        for (std::size_t saltSize : {0u, 1u, 32u, 51u, 52u, 60u, 64u, 130u}) {
            for (std::uint32_t iterations : {1u, 2u, 3u, 100u}) {
                for (std::size_t size : {1u, 31u, 32u, 33u, 64u, 100u}) {
                    SCOPED_TRACE(testing::Message() << "password " << passwordSize << ", salt " << saltSize << ", "
                                                    << iterations << " iterations, " << size << " bytes");
                    const Bytes password = Pattern(passwordSize, 41);
                    const Bytes salt = Pattern(saltSize, 42);
                    Bytes derived(size);
                    ASSERT_TRUE(crypto.Pbkdf2(Digest::kSha256, password, salt, iterations, derived.data(), size));
                    ASSERT_EQ(HexOf(derived),
                              HexOf(Pbkdf2ByDefinition(crypto, Digest::kSha256, password, salt, iterations, size)));
                }
            }
        }
    }
}

TEST_P(Primitives, Pbkdf2RefusesZeroIterationsAndWipesItsOutput) {
    // Prefilling with 0xAA means that all zeros afterwards shows the call wrote the buffer rather
    // than leaving it untouched.
    Bytes out(32, 0xAA);
    EXPECT_FALSE(crypto.Pbkdf2(Digest::kSha256, FromText("pw"), Pattern(32, 2), 0, out.data(), out.size()));
    EXPECT_EQ(out, Bytes(32, 0));
}

TEST_P(Primitives, HmacRipemd160GivesItsKnownAnswer) {
    // RFC 2286, test case 1.
    auto mac = crypto.NewMac(Digest::kRipemd160, Bytes(20, 0x0B));
    ASSERT_NE(mac, nullptr);
    const Bytes data = FromText("Hi There");
    const ByteView pieces[] = {data};
    Bytes tag(20);
    ASSERT_TRUE(mac->Compute(pieces, tag.data()));
    EXPECT_EQ(HexOf(tag), "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668");
    // A second Compute starts afresh from the key.
    ASSERT_TRUE(mac->Compute(pieces, tag.data()));
    EXPECT_EQ(HexOf(tag), "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668");
}

TEST_P(Primitives, Aes256CtrGivesItsKnownAnswerInPlaceToo) {
    // NIST SP 800-38A, F.5.5 (CTR-AES256.Encrypt), the first two blocks.
    const Bytes key = vtkm_test::FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = vtkm_test::FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    Bytes data = vtkm_test::FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    // The same pointer is passed as input and output, so the transform must work in place.
    ASSERT_TRUE(crypto.Aes256Ctr(key.data(), iv.data(), data.data(), data.size(), data.data()));
    EXPECT_EQ(HexOf(data), "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
}

TEST_P(Primitives, GcmOpenFailureWipesTheOutput) {
    // A null result means the implementation could not provide the cipher, which ends the test.
    auto gcm = AesGcm256::Create(crypto);
    ASSERT_NE(gcm, nullptr);
    const Bytes key = Pattern(32, 3), nonce = Pattern(12, 4), plain = Pattern(100, 5), aad = Pattern(7, 6);
    ASSERT_TRUE(gcm->SetKey(key.data()));
    Bytes sealed(plain.size()), tag(16);
    ASSERT_TRUE(gcm->Seal(nonce.data(), aad, plain.data(), plain.size(), sealed.data(), tag.data()));
    Bytes out(plain.size());
    ASSERT_TRUE(gcm->Open(nonce.data(), aad, sealed.data(), sealed.size(), tag.data(), out.data()));
    EXPECT_EQ(out, plain);
    // A wrong tag, a changed byte, other additional data: false and nothing left.
    Bytes badTag = tag;
    badTag[15] ^= 1;
    Bytes badSealed = sealed;
    badSealed[50] ^= 0x80;
    const Bytes otherAad = Pattern(7, 9);
    struct Case {
        const Bytes* in;
        const Bytes* tag;
        const Bytes* aad;
    };
    for (const Case& c : {Case{&sealed, &badTag, &aad}, Case{&badSealed, &tag, &aad}, Case{&sealed, &tag, &otherAad}}) {
        // Refilling with 0xEE before each case means the zero check shows that Open cleared the
        // output itself.
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_FALSE(gcm->Open(nonce.data(), *c.aad, c.in->data(), c.in->size(), c.tag->data(), out.data()));
        EXPECT_EQ(out, Bytes(out.size(), 0));
    }
    // The key stays for the next message.
    ASSERT_TRUE(gcm->Open(nonce.data(), aad, sealed.data(), sealed.size(), tag.data(), out.data()));
    EXPECT_EQ(out, plain);
}

TEST_P(Primitives, RandomFillsEveryByteAndRepeatsNothing) {
    Bytes a(4096, 0), b(4096, 0);
    // Both buffers start at zero, so a stretch that stays all zero points to bytes the call never
    // wrote. The chance that 64 random bytes are all zero is negligible.
    ASSERT_TRUE(crypto.Random(a.data(), a.size()));
    ASSERT_TRUE(crypto.Random(b.data(), b.size()));
    EXPECT_NE(a, b);
    // Every 64-byte stretch changed: no part of the buffer was left out.
    for (std::size_t at = 0; at < a.size(); at += 64) {
        EXPECT_NE(Bytes(a.begin() + at, a.begin() + at + 64), Bytes(64, 0)) << at;
    }
}

// ValuesIn reads the list once when tests are registered, and ImplementationName turns each entry
// into the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Each, Primitives, testing::ValuesIn(Implementations()), ImplementationName);

#if VTKM_TEST_OPENSSL && VTKM_TEST_GCRYPT

// Pairs (writer, reader) in both directions.
class CrossLibrary : public testing::TestWithParam<bool> {
protected:
    // A true parameter makes OpenSSL the writer and Gcrypt the reader; false swaps them, so each
    // direction runs once.
    const CryptoPrimitives& writer = GetParam() ? VEncryptor::detail::OpenSslPrimitives() : VEncryptor::detail::GcryptPrimitives();
    const CryptoPrimitives& reader = GetParam() ? VEncryptor::detail::GcryptPrimitives() : VEncryptor::detail::OpenSslPrimitives();
};

TEST_P(CrossLibrary, GcmSealedByOneOpensWithTheOther) {
    auto seal = AesGcm256::Create(writer);
    auto open = AesGcm256::Create(reader);
    ASSERT_TRUE(seal && open);
    const Bytes key = Pattern(32, 11);
    ASSERT_TRUE(seal->SetKey(key.data()) && open->SetKey(key.data()));
    // Sizes sit around the 16-byte AES block and past 64 KiB. The nonce is seeded by the size, so
    // no two messages under this key share a nonce.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u, 65539u}) {
        for (std::size_t aadSize : {0u, 13u}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(aadSize) + " of additional data");
            const Bytes nonce = Pattern(12, static_cast<unsigned>(size)), plain = Pattern(size, 12), aad = Pattern(aadSize, 13);
            Bytes sealed(size), tag(16), out(size);
            ASSERT_TRUE(seal->Seal(nonce.data(), aad, plain.data(), size, sealed.data(), tag.data()));
            ASSERT_TRUE(open->Open(nonce.data(), aad, sealed.data(), size, tag.data(), out.data()));
            EXPECT_EQ(out, plain);
        }
    }
}

TEST_P(CrossLibrary, CobblestoneSealedByOneOpensWithTheOther) {
    // The same context bytes go to Seal and Open, so both sides bind the message to identical
    // data.
    const Bytes key = Pattern(32, 21), salt = Pattern(Cobblestone::kSaltSize, 22), context = FromText("\xC3VK\x01");
    auto seal = Cobblestone::Create(key.data(), key.size(), writer);
    auto open = Cobblestone::Create(key.data(), key.size(), reader);
    ASSERT_TRUE(seal && open);
    // Sizes sit on and around multiples of 16384 bytes, including the empty message and a short
    // tail after three full multiples.
    for (std::size_t size : {0u, 16383u, 16384u, 16385u, 3u * 16384u + 5u}) {
        SCOPED_TRACE(size);
        const Bytes plain = Pattern(size, 23);
        std::size_t sealedSize = 0;
        // The output buffer is sized by the library's own computation rather than by a formula in
        // the test.
        ASSERT_TRUE(Cobblestone::SealedSize(size, &sealedSize));
        Bytes sealed(sealedSize), out(size);
        ASSERT_TRUE(seal->Seal(salt.data(), context, plain, sealed.data()));
        ASSERT_TRUE(open->Open(context, sealed, out.data()));
        EXPECT_EQ(out, plain);
        // A wrong key fails at the commitment in the reader too.
        const Bytes otherKey = Pattern(32, 24);
        auto wrong = Cobblestone::Create(otherKey.data(), otherKey.size(), reader);
        EXPECT_FALSE(wrong->Open(context, sealed, out.data()));
    }
}

TEST_P(CrossLibrary, KeyDerivationsAgree) {
    // PBKDF2 as the master key (SHA-256, 32-byte salt) and the legacy scheme
    // (RIPEMD-160, 16-byte salt, possibly an empty password) use it.
    for (Digest digest : {Digest::kSha256, Digest::kRipemd160}) {
        for (std::size_t passwordSize : {0u, 5u, 257u}) {
            SCOPED_TRACE(passwordSize);
            const Bytes password = Pattern(passwordSize, 31);
            const Bytes salt = Pattern(digest == Digest::kSha256 ? 32 : 16, 32);
            // 33 bytes is more than one SHA-256 output (32) and more than one RIPEMD-160 output
            // (20 + 13), so the second PBKDF2 block is compared as well.
            Bytes a(33), b(33);
            ASSERT_TRUE(writer.Pbkdf2(digest, password, salt, 1000, a.data(), a.size()));
            ASSERT_TRUE(reader.Pbkdf2(digest, password, salt, 1000, b.data(), b.size()));
            EXPECT_EQ(a, b);
        }
    }
    // HMAC keys shorter than, as long as and longer than a block, and the
    // HKDF expansion on top of them.
    for (auto digest : {Hmac::Digest::kSha512, Hmac::Digest::kRipemd160}) {
        // RIPEMD-160 works on 64-byte blocks and SHA-512 on 128-byte blocks, so these key sizes
        // cover the empty key, a short key, each exact block length and a key longer than both
        // blocks, which HMAC hashes first.
        for (std::size_t keySize : {0u, 20u, 64u, 128u, 200u}) {
            SCOPED_TRACE(keySize);
            const Bytes key = Pattern(keySize, 33);
            auto a = Hmac::Create(digest, key, writer);
            auto b = Hmac::Create(digest, key, reader);
            ASSERT_TRUE(a && b);
            const Bytes info = Pattern(77, 34);
            const ByteView pieces[] = {info};
            // 300 bytes spans several HKDF output blocks: 5 for SHA-512's 64-byte output and 15
            // for RIPEMD-160's 20-byte output.
            Bytes okmA(300), okmB(300);
            ASSERT_TRUE(VEncryptor::detail::HkdfExpand(*a, pieces, okmA.data(), okmA.size()));
            ASSERT_TRUE(VEncryptor::detail::HkdfExpand(*b, pieces, okmB.data(), okmB.size()));
            EXPECT_EQ(okmA, okmB);
        }
    }
}

TEST_P(CrossLibrary, CtrCounterCarriesAcrossAllSixteenBytes) {
    // The legacy scheme starts at zero; a counter that wraps shows that both
    // count the whole block as one big-endian number.
    const Bytes key = Pattern(32, 41);
    // 100 bytes is six full blocks plus four bytes. With the low half all ones, the second block's
    // counter carries into the high half. With all ones it wraps to zero, which only matches
    // across libraries if both treat the 16 bytes as one counter.
    for (const char* iv : {"00000000000000000000000000000000", "0000000000000000ffffffffffffffff",
                           "ffffffffffffffffffffffffffffffff"}) {
        SCOPED_TRACE(iv);
        const Bytes counter = vtkm_test::FromHex(iv);
        const Bytes plain = Pattern(100, 42);
        Bytes a(100), b(100);
        ASSERT_TRUE(writer.Aes256Ctr(key.data(), counter.data(), plain.data(), plain.size(), a.data()));
        ASSERT_TRUE(reader.Aes256Ctr(key.data(), counter.data(), a.data(), a.size(), b.data()));
        EXPECT_EQ(b, plain);
    }
}

// The lambda gives each direction a readable name instead of the default parameter index.
INSTANTIATE_TEST_SUITE_P(BothWays, CrossLibrary, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OpenSslToGcrypt") : std::string("GcryptToOpenSsl");
                         });

#endif

}  // namespace
