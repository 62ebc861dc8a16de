/*
 * Implements the Message error chain with placeholder rendering, GUID text conversion and random
 * GUIDs, and thin wrappers over the platform layer for errors, UTF-8 text, sleeping and timing. A
 * message owns its inner cause through a unique_ptr and its prepended messages by value, so
 * copying walks the whole chain. GUID text is built and parsed through a 16-byte text-order form,
 * which keeps it independent of the host's byte order.
 */
#include "services/VBase.h"

#include <array>
#include <cstring>
#include <cwctype>
#include <thread>

#include "platform/Error.h"
#include "platform/Random.h"
#include "services/HexDigits.h"
#include "services/TextCodec.h"

#if !defined(_WIN32)
// Windows has its own (<guiddef.h>).
bool operator==(const GUID& a, const GUID& b) noexcept {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}
#endif

namespace VBase {

// ---------------------------------------------------------------------------
// Message

Message::Message() = default;

Message::Message(MessageDomain domain, std::int32_t id, const char* text)
    : domain_(domain), id_(id), text_(text ? VText::Utf8ToWide(text) : std::wstring()) {}

// make_unique copies the inner cause by calling this constructor again, so a chain of any depth is
// copied in full; prepended_ copies its messages the same way.
Message::Message(const Message& other)
    : domain_(other.domain_),
      id_(other.id_),
      text_(other.text_),
      args_(other.args_),
      inner_(other.inner_ ? std::make_unique<Message>(*other.inner_) : nullptr),
      prepended_(other.prepended_) {}

Message::Message(Message&& other) noexcept = default;

Message& Message::operator=(const Message& other) {
    if (this != &other) {
        // The copy is made before any member of *this changes: if copying throws, *this is
        // untouched, and assigning a message from this message's own chain reads it before the
        // move releases the old chain.
        Message copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Message& Message::operator=(Message&& other) noexcept = default;

Message::~Message() = default;

void Message::SetDomainAndID(MessageDomain domain, std::int32_t id) {
    domain_ = domain;
    id_ = id;
}

void Message::SetMessage(const wchar_t* text) { text_ = text ? text : L""; }

Message& Message::WrapBy(MessageDomain domain, std::int32_t id, const char* text) {
    auto inner = std::make_unique<Message>();
    inner->domain_ = domain_;
    inner->id_ = id_;
    inner->text_ = std::move(text_);
    inner->args_ = std::move(args_);
    inner->inner_ = std::move(inner_);
    // Messages put in front stay in front of the whole chain.
    domain_ = domain;
    id_ = id;
    text_ = text ? VText::Utf8ToWide(text) : std::wstring();
    // args_ was moved from and so holds an unspecified valid state; clearing it gives the outer
    // message no arguments.
    args_.clear();
    inner_ = std::move(inner);
    return *this;
}

Message& Message::PrependBy(const Message& front) {
    // Inserting at the front makes the latest message render first.
    prepended_.insert(prepended_.begin(), front);
    return *this;
}

Message& Message::operator<<(const wchar_t* text) {
    args_.emplace_back(text ? text : L"");
    return *this;
}

Message& Message::operator<<(const std::wstring& text) {
    args_.push_back(text);
    return *this;
}

Message& Message::operator<<(std::uint32_t value) {
    args_.push_back(std::to_wstring(value));
    return *this;
}

std::wstring Message::GetText() const {
    if (text_.empty() && domain_ == MESSAGE_DOMAIN_WIN32_API) {
        return GetSystemErrorDescription(static_cast<std::uint32_t>(id_)).str();
    }
    std::wstring out;
    out.reserve(text_.size());
    for (std::size_t i = 0; i < text_.size(); ++i) {
        // A placeholder is '%' and a digit run read greedily: "%1 of %2" with arguments {"3","7"}
        // gives "3 of 7", but "%10" with one argument reads 10, out of range, so '%' and "10" are
        // copied as they stand.
        if (text_[i] == L'%' && i + 1 < text_.size() && std::iswdigit(text_[i + 1])) {
            std::size_t j = i + 1;
            std::size_t number = 0;
            // Reading stops once the number reaches 1000, so a long digit run cannot overflow;
            // digits left after that are copied as text.
            while (j < text_.size() && std::iswdigit(text_[j]) && number < 1000) {
                number = number * 10 + static_cast<std::size_t>(text_[j] - L'0');
                ++j;
            }
            if (number >= 1 && number <= args_.size()) {
                out += args_[number - 1];
                i = j - 1;
                continue;
            }
        }
        out.push_back(text_[i]);
    }
    return out;
}

std::wstring Message::ToString() const {
    std::wstring out;
    auto line = [&out](const std::wstring& text) {
        if (text.empty()) return;
        if (!out.empty()) out.push_back(L'\n');
        out += text;
    };
    for (const Message& front : prepended_) line(front.ToString());
    for (const Message* m = this; m; m = m->inner_.get()) {
        std::wstring text = m->GetText();
        // An inner cause with no text, unknown domain and a nonzero id shows as "error N" instead
        // of vanishing; the outermost message is left out of this, and line skips empty texts.
        if (text.empty() && m->domain_ == MESSAGE_DOMAIN_UNKNOWN && m->id_ != 0 && m != this) {
            text = L"error " + std::to_wstring(m->id_);
        }
        line(text);
    }
    return out;
}

// ---------------------------------------------------------------------------
// GUIDs

namespace {

using detail::HexDigitValue;
using detail::kUpperHexDigits;

// The 16 bytes in text order: Data1, Data2, Data3 as big-endian numbers, then
// Data4 as it is.
void ToTextBytes(const ::GUID& g, unsigned char out[16]) {
    // Shifts rather than memcpy, so the bytes are the same on any host byte order; Data1
    // 0x12345678 gives 12 34 56 78.
    out[0] = static_cast<unsigned char>(g.Data1 >> 24);
    out[1] = static_cast<unsigned char>(g.Data1 >> 16);
    out[2] = static_cast<unsigned char>(g.Data1 >> 8);
    out[3] = static_cast<unsigned char>(g.Data1);
    out[4] = static_cast<unsigned char>(g.Data2 >> 8);
    out[5] = static_cast<unsigned char>(g.Data2);
    out[6] = static_cast<unsigned char>(g.Data3 >> 8);
    out[7] = static_cast<unsigned char>(g.Data3);
    std::memcpy(out + 8, g.Data4, 8);
}

::GUID FromTextBytes(const unsigned char b[16]) {
    ::GUID g;
    g.Data1 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    g.Data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
    g.Data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
    std::memcpy(g.Data4, b + 8, 8);
    return g;
}

// Positions of the dashes in the 36-character form without braces.
bool IsDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

ReturnWString Guid2String(const ::GUID& guid) {
    unsigned char bytes[16];
    ToTextBytes(guid, bytes);
    std::wstring out;
    out.reserve(38);
    out.push_back(L'{');
    std::size_t digit = 0;
    for (std::size_t i = 0; i < 36; ++i) {
        if (IsDashPosition(i)) {
            out.push_back(L'-');
            continue;
        }
        // digit counts hex digits only (0..31), so two digits share a byte and the even one takes
        // its high nibble.
        const unsigned char byte = bytes[digit / 2];
        out.push_back(kUpperHexDigits[digit % 2 == 0 ? byte >> 4 : byte & 0x0F]);
        ++digit;
    }
    out.push_back(L'}');
    return ReturnWString(std::move(out));
}

bool String2Guid(::GUID& guid, const wchar_t* text) {
    if (!text) return false;
    std::wstring_view view(text);
    if (view.size() == 38) {
        if (view.front() != L'{' || view.back() != L'}') return false;
        view = view.substr(1, 36);
    } else if (view.size() != 36) {
        return false;
    }
    if (view[8] != L'-' || view[13] != L'-' || view[18] != L'-' || view[23] != L'-') return false;
    // Digits by a table, with one check at the end: the digits of an id are
    // random, so a branch on each one's kind would be mispredicted half the
    // time, which costs more than the rest of a key lookup.
    static constexpr std::uint8_t kPositions[32] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11,
                                                    12, 14, 15, 16, 17, 19, 20, 21, 22, 24, 25,
                                                    26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
    // Built once; 0x10 marks a character with no hex value, and every valid digit is below 0x10,
    // so that one bit separates valid from invalid.
    static const auto kValues = [] {
        std::array<std::uint8_t, 128> values{};
        values.fill(0x10);
        for (wchar_t c = 0; c < 128; ++c) {
            const int v = HexDigitValue(c);
            if (v >= 0) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(v);
        }
        return values;
    }();
    unsigned char bytes[16];
    unsigned invalid = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const auto high = static_cast<std::uint32_t>(view[kPositions[2 * i]]);
        const auto low = static_cast<std::uint32_t>(view[kPositions[2 * i + 1]]);
        // high & 0x7F would map a character above 127 onto an ASCII slot (0x141 onto 'A'), so such
        // characters get the 0x10 bit added; 'g' maps to 0x10 and fails the final check.
        const unsigned hv = kValues[high & 0x7F] | (high >= 128 ? 0x10u : 0u);
        const unsigned lv = kValues[low & 0x7F] | (low >= 128 ? 0x10u : 0u);
        invalid |= hv | lv;
        // For an invalid digit this byte is meaningless, but the check below discards it before
        // guid is written.
        bytes[i] = static_cast<unsigned char>(hv << 4 | (lv & 0x0F));
    }
    if ((invalid & 0x10) != 0) return false;
    guid = FromTextBytes(bytes);
    return true;
}

void CreateGUID(::GUID& guid) {
    unsigned char bytes[16];
    if (!platform::RandomBytes(bytes, sizeof bytes)) {
        throw Message(MESSAGE_DOMAIN_UNKNOWN, -1, "The random generator failed to make a GUID.");
    }
    // bytes[6] is Data3's high byte in text order, so the third group of Guid2String's output
    // starts with '4'; bytes[8] is Data4[0], whose top two bits become 10.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    guid = FromTextBytes(bytes);
}

// ---------------------------------------------------------------------------
// Errors, text, time

std::uint32_t GetLastError() { return platform::GetLastError(); }

void SetLastError(std::uint32_t code) { platform::SetLastError(code); }

ReturnWString GetSystemErrorDescription(std::uint32_t code) {
    return ReturnWString(VText::Utf8ToWide(platform::DescribeError(code)));
}

ReturnWString UTF8ToWideChar(const char* text, int /*flag*/) {
    return ReturnWString(text ? VText::Utf8ToWide(text) : std::wstring());
}

bool IsValidUTF8(const char* text, std::size_t length) {
    // A length of 0 counts as valid even when text is null; otherwise null fails.
    return length == 0 || (text && VText::IsValidUtf8(std::string_view(text, length)));
}

ReturnString WideCharToUTF8(const wchar_t* text) {
    return ReturnString(text ? VText::WideToUtf8(text) : std::string());
}

void Sleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

TotalTimer::Timer::Timer(TotalTimer& total) noexcept
    : total_(&total), start_(std::chrono::steady_clock::now()) {}

void TotalTimer::Timer::Stop() noexcept {
    // The flag keeps a second Stop from counting the operation twice; a timer destroyed without
    // Stop adds nothing, since the destructor does not stop it.
    if (stopped_) return;
    stopped_ = true;
    total_->total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    ++total_->count_;
}

MemoryContract::~MemoryContract() = default;

}  // namespace VBase
