// Hex texts:
//
//   "00000002" | signature (8 hex digits) | data (2 hex digits a byte)
//
// The first eight digits are a format marker, not the caller's signature, so
// that every text made here reads as an AES text whatever the caller passes.

#include <algorithm>
#include <memory>
#include <string>

#include "services/HexDigits.h"
#include "services/VEncryptor.h"
#include "services/encryption/Errors.h"

namespace VEncryptor {

namespace {

constexpr wchar_t kMarker[] = L"00000002";
constexpr std::size_t kMarkerDigits = 8;
constexpr std::size_t kSignatureDigits = 8;

}  // namespace

VBase::ReturnWString HexEncodeWithSignature(const VDataType::Binary& data, std::uint32_t signature,
                                            bool withSignature, bool lowerCase) {
    const wchar_t* digits = lowerCase ? VBase::detail::kLowerHexDigits : VBase::detail::kUpperHexDigits;
    const std::size_t size = data.GetSize();
    // Sized once and filled in place: every string an encryptor hands out
    // passes through here.
    std::wstring text((withSignature ? kMarkerDigits + kSignatureDigits : 0) + 2 * size, L'0');
    wchar_t* out = text.data();
    if (withSignature) {
        out = std::copy_n(kMarker, kMarkerDigits, out);
        for (int shift = 28; shift >= 0; shift -= 4) *out++ = digits[(signature >> shift) & 0xF];
    }
    const unsigned char* p = data.GetData();
    for (std::size_t i = 0; i < size; ++i) {
        *out++ = digits[p[i] >> 4];
        *out++ = digits[p[i] & 0xF];
    }
    return VBase::ReturnWString(std::move(text));
}

VDataType::Binary* HexDecodeWithSignature(const wchar_t* text, bool withSignature) {
    if (text == nullptr) detail::ThrowBadDecryption(detail::kCorruptedData);
    const std::wstring_view view(text);
    std::size_t begin = 0;
    if (withSignature) {
        if (view.size() < kMarkerDigits + kSignatureDigits || view.substr(0, kMarkerDigits) != kMarker) {
            detail::ThrowBadDecryption(detail::kCorruptedData);
        }
        for (std::size_t i = kMarkerDigits; i < kMarkerDigits + kSignatureDigits; ++i) {
            if (VBase::detail::HexDigitValue(view[i]) < 0) detail::ThrowBadDecryption(detail::kCorruptedData);
        }
        begin = kMarkerDigits + kSignatureDigits;
    }
    if ((view.size() - begin) % 2 != 0) detail::ThrowBadDecryption(detail::kCorruptedData);
    std::unique_ptr<VDataType::Binary> data(VDataType::CreateBinary((view.size() - begin) / 2, nullptr));
    unsigned char* out = data->GetData();
    for (std::size_t i = begin; i < view.size(); i += 2) {
        const int high = VBase::detail::HexDigitValue(view[i]);
        const int low = VBase::detail::HexDigitValue(view[i + 1]);
        if (high < 0 || low < 0) detail::ThrowBadDecryption(detail::kCorruptedData);
        *out++ = static_cast<unsigned char>(high << 4 | low);
    }
    return data.release();
}

}  // namespace VEncryptor
