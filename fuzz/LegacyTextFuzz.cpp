// Fuzz target: the legacy RIPEMD-160 text decryptor.
//
// Input: a mode byte, then
//  - mode 0 (opening): a text (one character per byte). Decryption either
//    refuses it with BadDecryptionException and one of the two documented
//    texts, or accepts it; a text that is accepted (a valid text from the
//    corpus) decrypts the same way twice, and after any change of one hex
//    digit's value it is refused.
//  - mode 1 (sealing): a plaintext (two bytes per character). A character
//    above U+10FFFF is refused with BadEncryptionException; otherwise the
//    text made for it has the documented length, decrypts back to the
//    plaintext, is refused under another password, after a change of one
//    digit's value (at a place chosen by the input), and when cut.
//    Version 0 is used unless the mode byte asks for version 1, whose key
//    derivation is ten times dearer.

#include <memory>
#include <string>

#include "FuzzSupport.h"

namespace {

using vtkm_fuzz::Input;
using LegacyPtr = std::unique_ptr<VEncryptor::EncryptorDecryptor>;

const wchar_t kCorrupted[] = L"Corrupted data.";
const wchar_t kTampered[] =
    L"Decryption failed. Either the encrypted data may have been modified or the decryption key is different from "
    L"the encryption key.";

LegacyPtr& Legacy() {
    static LegacyPtr legacy(VEncryptor::CreateRIPEMD160EncryptorDecryptor(L"vtkm fuzz legacy password"));
    return legacy;
}

LegacyPtr& OtherLegacy() {
    static LegacyPtr legacy(VEncryptor::CreateRIPEMD160EncryptorDecryptor(L"vtkm fuzz legacy passworD"));
    return legacy;
}

// Decrypts `text`; false when it is refused, after checking how.
bool Open(VEncryptor::EncryptorDecryptor& legacy, const std::wstring& text, std::wstring& plain) {
    try {
        plain = legacy.DecryptText(text.c_str()).str();
        return true;
    } catch (const VEncryptor::BadDecryptionException& e) {
        FUZZ_CHECK(e.GetText() == kCorrupted || e.GetText() == kTampered);
        FUZZ_CHECK(e.GetID() == -1);
        return false;
    }
}

int Digit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// `text` with the hex digit at `position` replaced by one of another value.
std::wstring ChangeDigit(std::wstring text, std::size_t position, std::uint32_t by) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    const int d = Digit(text[position]);
    FUZZ_CHECK(d >= 0);
    text[position] = digits[(static_cast<std::uint32_t>(d) + 1 + by % 15) % 16];
    return text;
}

void OpeningMode(Input& in) {
    std::wstring text;
    while (in.Remaining() > 0) text.push_back(static_cast<wchar_t>(in.Byte()));
    std::wstring plain;
    if (!Open(*Legacy(), text, plain)) return;
    std::wstring again;
    FUZZ_CHECK(Open(*Legacy(), text, again) && again == plain);
    for (std::size_t position = 0; position < text.size(); position += 1 + text.size() / 24) {
        FUZZ_CHECK(!Open(*Legacy(), ChangeDigit(text, position, static_cast<std::uint32_t>(position)), again));
    }
}

void SealingMode(Input& in, bool version1) {
    std::wstring plain;
    bool encodable = true;
    const std::size_t length = in.Byte() % 48;
    for (std::size_t i = 0; i < length && in.Remaining() > 0; ++i) {
        const std::uint32_t high = in.Byte();
        std::uint32_t c = high << 8 | in.Byte();
        // Surrogate code units in wide text are UTF-16's business, not this
        // round trip's; characters beyond the BMP come in whole.
        if (c >= 0xD800 && c <= 0xDFFF) c += 0x10000 - 0xD800;
        if (high == 0xFF) c = 0x110000 + i;  // not a Unicode character
        if (c == 0) c = 0x20;
        if (c > 0x10FFFF) encodable = false;
        plain.push_back(static_cast<wchar_t>(c));
    }
    const auto version = version1 ? VEncryptor::ENCRYPTION_VERSION_RIPEMD160_1 : VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0;
    std::wstring text;
    try {
        text = Legacy()->EncryptText(plain.c_str(), version).str();
    } catch (const VEncryptor::BadEncryptionException&) {
        FUZZ_CHECK(!encodable);
        return;
    }
    FUZZ_CHECK(encodable);
    std::size_t units = 0;
    for (wchar_t c : plain) units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
    FUZZ_CHECK(text.size() == 8 + 2 * (16 + 2 * units + 20));
    FUZZ_CHECK(text.compare(0, 8, version1 ? L"00000001" : L"00000000") == 0);

    std::wstring opened;
    FUZZ_CHECK(Open(*Legacy(), text, opened) && opened == plain);
    FUZZ_CHECK(!Open(*OtherLegacy(), text, opened));
    const std::size_t position = in.U16() % text.size();
    FUZZ_CHECK(!Open(*Legacy(), ChangeDigit(text, position, in.Byte()), opened));
    FUZZ_CHECK(!Open(*Legacy(), text.substr(0, text.size() - 2), opened));
    FUZZ_CHECK(!Open(*Legacy(), text + L"00", opened));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FUZZ_CHECK(Legacy() != nullptr && OtherLegacy() != nullptr);
    Input in(data, size);
    const std::uint8_t mode = in.Byte();
    if (mode % 2 == 0) {
        OpeningMode(in);
    } else {
        SealingMode(in, mode == 0xFF);
    }
    return 0;
}
