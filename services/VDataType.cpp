/*
 * Implements byte buffers that wipe their bytes before freeing them, owning lists of such buffers
 * and of wide strings, and a calendar date-time to the millisecond. A Binary keeps a fixed full
 * size and a current size that can be lowered and restored, and CreateBinary builds them. The
 * copying overload of CreateBinary builds on the sized one. DateTime checks every field before
 * storing it, whether it comes from fields, an OLE day count or a loaded record. It converts
 * through std::chrono civil dates anchored at 1899-12-30 and saves to a fixed 16-byte
 * little-endian record.
 */
#include "services/VDataType.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/Memory.h"

namespace VDataType {

// ---------------------------------------------------------------------------
// Binary

Binary::Binary(std::size_t size)
    // One byte at least, so GetData() is never null.
    : data_(new unsigned char[size == 0 ? 1 : size]), fullSize_(size), size_(size) {}

Binary::~Binary() {
    // Wipes as many bytes as the constructor allocated, including the spare byte for size 0, so
    // the whole block is cleared even after Shorten has lowered size_.
    platform::Wipe(data_, fullSize_ == 0 ? 1 : fullSize_);
    delete[] data_;
}

std::size_t Binary::GetSize() const { return size_; }
unsigned char* Binary::GetData() { return data_; }
const unsigned char* Binary::GetData() const { return data_; }

std::size_t Binary::Shorten(std::size_t n) {
    // Saturates instead of wrapping: with size_ 10, Shorten(4) gives 6 and Shorten(12) gives 0.
    // fullSize_ is left alone, so RestoreFullSize can bring the bytes back.
    size_ = n >= size_ ? 0 : size_ - n;
    return size_;
}

void Binary::RestoreFullSize() { size_ = fullSize_; }
std::size_t Binary::GetFullSize() const { return fullSize_; }

Binary* CreateBinary(std::size_t size, VBase::Buffer* /*source*/) { return new Binary(size); }

Binary* CreateBinary(const void* data, std::size_t size, VBase::Buffer* source) {
    Binary* b = CreateBinary(size, source);
    // The copy is skipped for size 0, so `data` may be null then.
    if (size != 0) std::memcpy(b->GetData(), data, size);
    return b;
}

// ---------------------------------------------------------------------------
// Collections

BinaryCollection::~BinaryCollection() {
    // Deletes only the items still held; detached ones are gone from items_ and belong to the
    // caller.
    for (Binary* b : items_) delete b;
}

void BinaryCollection::Append(Binary* item) {
    try {
        items_.push_back(item);
    } catch (...) {
        delete item;  // the collection took it over, even when it could not keep it
        throw;
    }
}

std::size_t BinaryCollection::GetCount() const { return items_.size(); }
// at() throws std::out_of_range for an index at or past GetCount() instead of reading past the
// end.
Binary* BinaryCollection::GetAt(std::size_t index) const { return items_.at(index); }

Binary* BinaryCollection::Detach(std::size_t index) {
    Binary* b = items_.at(index);
    // erase shifts the later items down, so each index after the detached one drops by one.
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    return b;
}

// The object must have come from new, as CreateBinaryCollection makes it, and must not be touched
// after this call.
void BinaryCollection::Release() { delete this; }

BinaryCollection* CreateBinaryCollection() { return new BinaryCollection(); }

StringCollection::~StringCollection() = default;
// A null text is stored as an empty string, so GetAt never hands out null.
void StringCollection::Append(const wchar_t* text) { items_.emplace_back(text ? text : L""); }
std::size_t StringCollection::GetCount() const { return items_.size(); }
const wchar_t* StringCollection::GetAt(std::size_t index) const { return items_.at(index).c_str(); }
void StringCollection::Release() { delete this; }

StringCollection* CreateStringCollection() { return new StringCollection(); }

// ---------------------------------------------------------------------------
// DateTime

namespace {

using namespace std::chrono;

constexpr std::int64_t kMsPerDay = 86'400'000;

bool IsValidDate(int year, int month, int day) {
    // These checks run before the unsigned casts, so a negative month or day cannot wrap into a
    // large value. ok() then rejects days past the end of the month: 2023-02-29 fails, 2024-02-29
    // passes.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    return ymd.ok();
}

bool IsValidTime(int hour, int minute, int second, int millisecond) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 &&
           millisecond >= 0 && millisecond <= 999;
}

const sys_days kOleEpoch = sys_days{std::chrono::year(1899) / 12 / 30};

VBase::Message RangeError(const char* what) { return VBase::Message(VBase::MESSAGE_DOMAIN_UNKNOWN, -1, what); }

void PutU16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

std::uint32_t GetU16(const unsigned char* p) { return p[0] | (std::uint32_t{p[1]} << 8); }

}  // namespace

DateTime::DateTime() = default;

DateTime::DateTime(double oleDate) {
    // The check also keeps the later cast to int64 defined. Dates that still fall outside years 1
    // to 9999 after rounding are caught below.
    if (!std::isfinite(oleDate) || oleDate < -693593.0 || oleDate > 2958466.0) {
        throw RangeError("The date value is out of range.");
    }
    // An OLE date's fraction is the time of day even for negative dates:
    // -1.25 is 1899-12-29 06:00.
    const double whole = std::trunc(oleDate);
    // For -1.25, whole is -1, and 0.25 of a day gives 21,600,000 ms, which is 06:00.
    std::int64_t ms = std::llround(std::fabs(oleDate - whole) * static_cast<double>(kMsPerDay));
    std::int64_t days = static_cast<std::int64_t>(whole);
    // For 0.9999999999 the ms round to 86,400,000, which becomes 0 ms on day 1 (1899-12-31 00:00).
    // For -1.9999999999 they give day -2 at 0 ms (1899-12-28 00:00).
    if (ms >= kMsPerDay) {  // rounded up into the next day
        ms -= kMsPerDay;
        days += oleDate < 0 ? -1 : 1;
    }
    const year_month_day ymd{kOleEpoch + std::chrono::days(days)};
    const int y = static_cast<int>(ymd.year());
    if (y < 1 || y > 9999) throw RangeError("The date value is out of range.");
    year_ = static_cast<std::uint16_t>(y);
    month_ = static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month()));
    day_ = static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()));
    // ms is below kMsPerDay here, so the hour stays within 0-23.
    hour_ = static_cast<std::uint8_t>(ms / 3'600'000);
    minute_ = static_cast<std::uint8_t>(ms / 60'000 % 60);
    second_ = static_cast<std::uint8_t>(ms / 1000 % 60);
    millisecond_ = static_cast<std::uint16_t>(ms % 1000);
}

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second, int millisecond, int reserved1,
                   int reserved2) {
    if (!IsValidDate(year, month, day) || !IsValidTime(hour, minute, second, millisecond) || reserved1 != 0 ||
        reserved2 != 0) {
        throw RangeError("A date or time field is out of range.");
    }
    year_ = static_cast<std::uint16_t>(year);
    month_ = static_cast<std::uint8_t>(month);
    day_ = static_cast<std::uint8_t>(day);
    hour_ = static_cast<std::uint8_t>(hour);
    minute_ = static_cast<std::uint8_t>(minute);
    second_ = static_cast<std::uint8_t>(second);
    millisecond_ = static_cast<std::uint16_t>(millisecond);
}

DateTime DateTime::NowUtc() {
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    // floor rather than a cast, so a time before 1970 still lands on the correct day; hh_mm_ss
    // then splits what remains of the day.
    const sys_days day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> tod{now - day};
    // Passing through the checking constructor means a clock outside the years 1 to 9999 throws
    // instead of storing a bad date.
    return DateTime(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                    static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(tod.hours().count()),
                    static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                    static_cast<int>(tod.subseconds().count()), 0, 0);
}

double DateTime::ToOleDate() const noexcept {
    const sys_days day{std::chrono::year(year_) / std::chrono::month(month_) / std::chrono::day(day_)};
    const auto days = static_cast<double>((day - kOleEpoch).count());
    const double fraction =
        static_cast<double>(((hour_ * 60 + minute_) * 60 + second_) * 1000 + millisecond_) / kMsPerDay;
    // This is the inverse of the double constructor. A date before the epoch subtracts its time of
    // day, so 1899-12-29 06:00 gives -1 - 0.25 = -1.25.
    return days >= 0 ? days + fraction : days - fraction;
}

std::wstring DateTime::ToWString() const {
    wchar_t buffer[32];
    // The checked fields always fill the fixed widths, which gives 23 characters plus the
    // terminator, well within 32.
    std::swprintf(buffer, sizeof buffer / sizeof buffer[0], L"%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned{year_},
                  unsigned{month_}, unsigned{day_}, unsigned{hour_}, unsigned{minute_}, unsigned{second_},
                  unsigned{millisecond_});
    return buffer;
}

int DateTime::SaveObj(std::uint32_t size, void* buffer, int /*flag*/) const {
    // A larger buffer is accepted; only its first 16 bytes are written.
    if (!buffer || size < GetSaveObjSize()) return 1;
    auto* p = static_cast<unsigned char*>(buffer);
    // Zeroing first fills the reserved bytes and the upper version bytes, which LoadObj requires
    // to be zero.
    std::memset(p, 0, 16);
    p[0] = 1;  // version, u32 little-endian
    PutU16(p + 4, year_);
    p[6] = month_;
    p[7] = day_;
    p[8] = hour_;
    p[9] = minute_;
    p[10] = second_;
    PutU16(p + 12, millisecond_);
    return 0;
}

int DateTime::LoadObj(std::uint32_t size, const void* buffer, int /*flag*/) {
    // Here the size must match exactly, unlike SaveObj. The codes are 1 for size or null, 2 for
    // version or reserved bytes, and 3 for a field out of range.
    if (!buffer || size != GetSaveObjSize()) return 1;
    const auto* p = static_cast<const unsigned char*>(buffer);
    const std::uint32_t version = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                                  (std::uint32_t{p[3]} << 24);
    if (version != 1 || p[11] != 0 || GetU16(p + 14) != 0) return 2;
    const int year = static_cast<int>(GetU16(p + 4));
    const int ms = static_cast<int>(GetU16(p + 12));
    // Every field is checked before any member is assigned, so a rejected record leaves the object
    // as it was.
    if (!IsValidDate(year, p[6], p[7]) || !IsValidTime(p[8], p[9], p[10], ms)) return 3;
    year_ = static_cast<std::uint16_t>(year);
    month_ = p[6];
    day_ = p[7];
    hour_ = p[8];
    minute_ = p[9];
    second_ = p[10];
    millisecond_ = static_cast<std::uint16_t>(ms);
    return 0;
}

bool operator==(const DateTime& a, const DateTime& b) noexcept {
    return a.year_ == b.year_ && a.month_ == b.month_ && a.day_ == b.day_ && a.hour_ == b.hour_ &&
           a.minute_ == b.minute_ && a.second_ == b.second_ && a.millisecond_ == b.millisecond_;
}

}  // namespace VDataType
