// Fuzz target: hex texts (HexDecodeWithSignature, HexEncodeWithSignature) and
// the encryptor's reading of a text's signature (ParseTextSignature).
//
// Input: a byte choosing how bytes become characters (one character per
// byte, or per two bytes so that characters above 0xFF come up, whose low 8
// bits alone count for the signature), then the text. Each function is
// compared with a model written from its contract:
//  - HexDecodeWithSignature accepts exactly the texts the contract allows
//    and returns their bytes; encoding those bytes again gives the text back
//    in upper case; everything else throws BadDecryptionException with the
//    text "Corrupted data.".
//  - ParseTextSignature gives exactly the model's value.

#include <cwctype>
#include <memory>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "KeyManagement/EncryptorWrapperImpl.h"

namespace {

using vtkm_fuzz::Bytes;
using vtkm_fuzz::Input;

int Digit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// The bytes the contract says a text decodes to, or nothing when it must be
// refused.
std::optional<Bytes> ModelDecode(const std::wstring& text, bool withSignature) {
    if (text.size() % 2 != 0) return std::nullopt;
    for (wchar_t c : text) {
        if (Digit(c) < 0) return std::nullopt;
    }
    std::size_t start = 0;
    if (withSignature) {
        if (text.size() < 16 || text.compare(0, 8, L"00000002") != 0) return std::nullopt;
        start = 16;
    }
    Bytes out;
    for (std::size_t i = start; i < text.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(Digit(text[i]) << 4 | Digit(text[i + 1])));
    }
    return out;
}

std::int32_t ModelSignature(const std::wstring& text) {
    if (text.size() <= 8) return -3;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const int d = Digit(static_cast<wchar_t>(static_cast<std::uint32_t>(text[i]) & 0xFF));
        if (d < 0) return -3;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    if (value == 0xFFFFFFFFu) return -3;
    return value <= 2 ? static_cast<std::int32_t>(value) : -1;
}

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

void CheckDecode(const std::wstring& text, bool withSignature) {
    const std::optional<Bytes> expected = ModelDecode(text, withSignature);
    std::unique_ptr<VDataType::Binary> decoded;
    try {
        decoded.reset(VEncryptor::HexDecodeWithSignature(text.c_str(), withSignature));
    } catch (const VEncryptor::BadDecryptionException& e) {
        FUZZ_CHECK(!expected);
        FUZZ_CHECK(e.GetText() == L"Corrupted data.");
        FUZZ_CHECK(e.GetID() == -1 && e.GetDomain() == VBase::MESSAGE_DOMAIN_UNKNOWN);
        return;
    }
    FUZZ_CHECK(decoded != nullptr);
    FUZZ_CHECK(expected.has_value());
    FUZZ_CHECK(Bytes(decoded->GetData(), decoded->GetData() + decoded->GetSize()) == *expected);

    // Encoding the bytes again gives the text in upper case (the signature
    // digits are the caller's, carried as given).
    std::uint32_t signature = 0;
    if (withSignature) {
        for (std::size_t i = 8; i < 16; ++i) signature = signature << 4 | static_cast<std::uint32_t>(Digit(text[i]));
    }
    const std::wstring again = VEncryptor::HexEncodeWithSignature(*decoded, signature, withSignature, false).str();
    FUZZ_CHECK(again == Upper(text));
    const std::wstring lower = VEncryptor::HexEncodeWithSignature(*decoded, signature, withSignature, true).str();
    FUZZ_CHECK(lower.size() == again.size());
    for (std::size_t i = 0; i < lower.size(); ++i) {
        FUZZ_CHECK(static_cast<wchar_t>(std::towupper(static_cast<wint_t>(lower[i]))) == again[i]);
        FUZZ_CHECK(!std::iswupper(static_cast<wint_t>(lower[i])));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t mode = in.Byte();
    std::wstring text;
    if (mode & 1) {
        while (in.Remaining() > 0) {
            // Characters of up to 21 bits, so that values whose low 8 bits
            // are a hex digit come up.
            const std::uint32_t high = in.Byte();
            std::uint32_t c = high << 8 | in.Byte();
            if (high >= 0xE0) c += (high - 0xDF) << 16;  // beyond the BMP, and beyond U+10FFFF
            text.push_back(static_cast<wchar_t>(c == 0 ? 0x130 : c));
        }
    } else {
        while (in.Remaining() > 0) {
            const std::uint8_t c = in.Byte();
            text.push_back(static_cast<wchar_t>(c == 0 ? L'0' : c));
        }
    }
    if (mode & 2) text.insert(0, L"00000002");

    CheckDecode(text, true);
    CheckDecode(text, false);
    FUZZ_CHECK(KeyManager::EncryptorWrapperImpl::ParseTextSignature(text.c_str()) == ModelSignature(text));
    FUZZ_CHECK(KeyManager::EncryptorWrapperImpl::ParseTextSignature(nullptr) == -3);
    return 0;
}
