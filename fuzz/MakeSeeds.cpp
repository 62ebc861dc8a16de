// Writes the hand-made seeds of the fuzz corpora: whole, valid inputs that
// mutation alone would never reach (containers, stores and encrypted forms
// under the fixed fuzz keys, legacy texts, a hive file), each behind the mode
// bytes that make its target read it as it is.
//
//   vtkm_fuzz_seeds <corpus dir>      writes <corpus dir>/<target>/seed-*
//
// Encryption draws a fresh salt each time, so every run writes other bytes
// with the same meaning; the committed seeds are one such run.

#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "services/TextCodec.h"

namespace {

using vtkm_fuzz::Bytes;

std::filesystem::path gRoot;

void Seed(const char* target, const char* name, const Bytes& prefix, const Bytes& body) {
    const auto dir = gRoot / target;
    std::filesystem::create_directories(dir);
    Bytes all = prefix;
    all.insert(all.end(), body.begin(), body.end());
    vtkm_fuzz::WriteWholeFile(dir / (std::string("seed-") + name), all);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 37 + (i >> 8));
    return b;
}

Bytes SealBuffer(const Bytes& plain) {
    std::unique_ptr<VEncryptor::AESEncryptorDecryptor> e(vtkm_fuzz::NewDataEncryptor());
    std::size_t length = 0;
    unsigned char* out = e->EncryptBuffer(plain.data(), plain.size(), &length);
    Bytes sealed(out, out + length);
    std::free(out);
    return sealed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vtkm_fuzz_seeds <corpus dir>\n");
        return 2;
    }
    gRoot = argv[1];

    // AES containers, read as they are (opening mode, no prefixes).
    for (std::size_t size : {0, 1, 100, 16383, 16384, 16385}) {
        Seed("aes_container", ("buffer-" + std::to_string(size)).c_str(), {1, 0}, SealBuffer(Pattern(size)));
    }

    vtkm_fuzz::KeyManagerPtr km = vtkm_fuzz::FixedKeyManager("seeds.store");
    const VSecret::Bytes& master = *km->GetMasterKey();

    // Key stores as files (kind 0: mode 0x00; 0x48 also through Initialize).
    const Bytes fixedKey(vtkm_fuzz::FixedDataKey(), vtkm_fuzz::FixedDataKey() + 32);
    GUID second = vtkm_fuzz::FixedKeyId();
    second.Data1 ^= 0x01010101;
    const Bytes store1 = vtkm_fuzz::StoreFile(master, vtkm_fuzz::StorePlaintext({{vtkm_fuzz::FixedKeyId(), fixedKey}}));
    const Bytes store2 = vtkm_fuzz::StoreFile(
        master, vtkm_fuzz::StorePlaintext({{vtkm_fuzz::FixedKeyId(), fixedKey}, {second, Pattern(32)}}));
    const Bytes store0 = vtkm_fuzz::StoreFile(master, vtkm_fuzz::StorePlaintext({}));
    Seed("key_store", "one-key", {0x00}, store1);
    Seed("key_store", "two-keys", {0x00}, store2);
    Seed("key_store", "empty", {0x00}, store0);
    Seed("key_store", "two-keys-initialize", {0x48}, store2);
    Bytes older = store1;
    std::memcpy(older.data(), "VLTN_KEY_STORE_VER_1.1", 22);
    Seed("key_store", "older-tag", {0x03}, older);

    // Stream forms and whole-file forms of the fixed key.
    vtkm_fuzz::EncryptorWrapperPtr encryptor = vtkm_fuzz::FixedEncryptor(km.get());
    for (std::size_t size : {0, 10, 5000}) {
        vtkm_fuzz::WritePtr source(
            VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
        source->WriteString("seed");
        const Bytes data = Pattern(size);
        source->WriteBytes(data.data(), static_cast<std::uint32_t>(data.size()));
        VSerialization::WriteBlockStream* sealed = nullptr;
        if (encryptor->EncryptStream(source.get(), &sealed, nullptr) != S_OK) return 1;
        vtkm_fuzz::WritePtr holder(sealed);
        const Bytes form = vtkm_fuzz::ContentsOf(*sealed);
        const std::string name = "stream-form-" + std::to_string(size);
        Seed("decrypt_stream", name.c_str(), {0x00}, form);
        Seed("decrypt_stream", (name + "-caller-key").c_str(), {0x02}, form);
        Seed("decrypt_file", name.c_str(), {0x00}, form);
    }
    for (std::size_t size : {0, 700, 70000}) {
        const auto in = vtkm_fuzz::ScratchPath("seed.plain");
        const auto out = vtkm_fuzz::ScratchPath("seed.enc");
        vtkm_fuzz::WriteWholeFile(in, Pattern(size));
        vtkm_fuzz::RemovePath(out);
        if (encryptor->EncryptFile(in.wstring().c_str(), out.wstring().c_str()) != S_OK) return 1;
        Seed("decrypt_file", ("whole-file-form-" + std::to_string(size)).c_str(), {0x00},
             vtkm_fuzz::ReadWholeFile(out));
    }

    // Legacy texts (opening mode), one of each version.
    std::unique_ptr<VEncryptor::EncryptorDecryptor> legacy(
        VEncryptor::CreateRIPEMD160EncryptorDecryptor(L"vtkm fuzz legacy password"));
    for (auto version : {VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0, VEncryptor::ENCRYPTION_VERSION_RIPEMD160_1}) {
        const std::wstring text = legacy->EncryptText(L"a legacy plaintext", version).str();
        Seed("legacy_text", ("version-" + std::to_string(version)).c_str(), {0x00}, Text(VText::WideToUtf8(text)));
    }

    // A hive file (raw mode, the default key path).
    Seed("registry_hive", "arvel", {0x00, 0x00},
         Text("Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Arvel Suite]\r\n"
              "\"KeyStore Path\"=\"/var/lib/arvel/keystore.bin\"\r\n"
              "\"Key Path\"=\"C:\\\\keys\\\\\\\"master\\\".key\"\r\n"
              "@=\"unnamed\"\r\n"
              "; a comment\r\n"
              "[SOFTWARE\\Veltrane\\Arvel Suite\\Below]\r\n"));

    // A block stream with nested blocks, read by a script of every operation.
    {
        vtkm_fuzz::WritePtr w(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
        w->WriteString("VLTN_ENCRYPT_VER_10");
        w->BeginBlock(1);
        w->BeginBlock(2);
        w->WriteUInt32(1048576);
        w->WriteUInt32(1);
        w->EndBlock();
        w->WriteGUID(vtkm_fuzz::FixedKeyId());
        w->WriteUInt64(0x0123456789ABCDEFull);
        w->WriteInt32(-5);
        const Bytes raw = Pattern(20);
        w->WriteBytes(raw.data(), 20);
        w->EndBlock();
        // Script: count, then (op, count) pairs: string, begin, begin, u32, u32,
        // end, guid, u64, i32, bytes(20), end, remaining.
        const Bytes script = {12, 5, 6, 6, 2, 2, 7, 0, 1, 3, 4, 20, 7, 8, 0};
        Bytes stream = vtkm_fuzz::ContentsOf(*w);
        Bytes input = {0x00};
        input.insert(input.end(), script.begin(), script.end());
        input.push_back(2);  // two cuts
        input.insert(input.end(), {30, 0, 61, 0});
        Seed("block_stream", "payload", input, stream);
    }
    std::printf("seeds written under %s\n", gRoot.c_str());
    return 0;
}
