// Secret hygiene of the C interface: what its calls release holds no
// plaintext. The plaintexts pass through UTF-8, wide
// and UTF-16LE forms and through the buffers handed out to the caller, which
// vtkm_free must wipe; every block released between the first and the last
// call is looked into (see tests/reliability/FreedMemoryScanner.h).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../reliability/FreedMemoryScanner.h"
#include "KeyManagement/vtkeymgmt.h"
#include "TestSupport.h"
#include "platform/Memory.h"
#include "services/TextCodec.h"
#include "services/encryption/Primitives.h"

namespace {

std::string RandomBytes(std::size_t n) {
    std::string bytes(n, '\0');
    EXPECT_TRUE(VEncryptor::detail::Crypto().Random(reinterpret_cast<unsigned char*>(bytes.data()), n));
    return bytes;
}

// Forty CJK letters (three UTF-8 bytes each) that no path or message holds.
std::wstring RandomText() {
    const std::string random = RandomBytes(80);
    std::wstring text;
    for (std::size_t i = 0; i < 40; ++i) {
        text.push_back(static_cast<wchar_t>(0x4E00 + (static_cast<unsigned char>(random[2 * i]) << 4 |
                                                      static_cast<unsigned char>(random[2 * i + 1]) >> 4)));
    }
    return text;
}

TEST(CInterfaceSecrets, CallsReleaseNoPlaintext) {
    vtkm_test::TempDir dir;
    const std::string store = (dir / "keys.store").string();
    const std::string keyFile = (dir / "master.key").string();
    const std::string plainPath = (dir / "plain.bin").string();
    const std::string encPath = (dir / "plain.enc").string();
    const std::string outPath = (dir / "plain.out").string();
    const std::string keyBytes = RandomBytes(64);
    const std::string fileBytes = RandomBytes(50000);
    vtkm_test::WriteFile(keyFile, keyBytes);
    vtkm_test::WriteFile(plainPath, fileBytes);
    std::wstring text = RandomText();
    std::string utf8 = VText::WideToUtf8(text);
    std::vector<unsigned char> utf16;
    ASSERT_TRUE(VText::WideToUtf16Le(text, utf16));

    vtkm_secret::ClearPatterns();
    vtkm_secret::AddPattern("text (UTF-8)", utf8.data(), utf8.size());
    vtkm_secret::AddPattern("text (wide)", text.data(), text.size() * sizeof(wchar_t));
    vtkm_secret::AddPattern("text (UTF-16LE)", utf16.data(), utf16.size());
    for (std::size_t at : {std::size_t{0}, std::size_t{16384}, std::size_t{40000}, fileBytes.size() - 64}) {
        vtkm_secret::AddPattern("file plaintext at " + std::to_string(at), fileBytes.data() + at, 64);
    }

    // Opened before the window: the key-file bytes and the master key are the
    // key manager's (the reliability suite scans them), and deriving the
    // master key releases a block at each of its many iterations.
    vtkm_store* s = nullptr;
    ASSERT_EQ(vtkm_store_open(store.c_str(), keyFile.c_str(), VTKM_CREATE, &s), VTKM_OK) << vtkm_last_error();
    vtkm_secret::Window window;
    {
        char id[VTKM_ID_SIZE];
        EXPECT_EQ(vtkm_create_key(s, id), VTKM_OK);
        char* encrypted = nullptr;
        EXPECT_EQ(vtkm_encrypt_string(s, id, utf8.c_str(), &encrypted), VTKM_OK);
        char* back = nullptr;
        EXPECT_EQ(vtkm_decrypt_string(s, nullptr, encrypted, &back), VTKM_OK);
        EXPECT_TRUE(back && utf8 == back);
        vtkm_free(back);
        vtkm_free(encrypted);
        EXPECT_EQ(vtkm_encrypt_file(s, id, plainPath.c_str(), encPath.c_str()), VTKM_OK);
        EXPECT_EQ(vtkm_decrypt_file(s, nullptr, encPath.c_str(), outPath.c_str()), VTKM_OK);
        vtkm_store_close(s);
    }
    const std::vector<vtkm_secret::Finding> found = window.Finish();
    EXPECT_TRUE(found.empty()) << "secrets left in released memory:\n" << vtkm_secret::Describe(found);
    vtkm_secret::ClearPatterns();
    EXPECT_EQ(vtkm_test::ReadFile(outPath), fileBytes);
    platform::Wipe(utf8.data(), utf8.size());
    platform::Wipe(text.data(), text.size() * sizeof(wchar_t));
    platform::Wipe(utf16.data(), utf16.size());
}

}  // namespace
