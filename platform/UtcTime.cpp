// ToUtcTime (platform/Paths.h) is arithmetic on the proleptic Gregorian
// calendar, the same on every system: no gmtime, whose range and time-zone
// handling differ between C libraries.

#include <climits>
#include <cstdint>

#include "platform/Error.h"
#include "platform/Paths.h"

namespace platform {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t FloorDivide(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool ToUtcTime(std::int64_t seconds, std::uint32_t nanoseconds, UtcTime* time) {
    if (nanoseconds >= 1000000000u) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const std::int64_t days = FloorDivide(seconds, kSecondsPerDay);
    const std::int64_t secondOfDay = seconds - days * kSecondsPerDay;
    // Days since 1970-01-01 to a civil date, counting in 400-year eras that
    // start on 0000-03-01 (so that the leap day ends a year).
    const std::int64_t z = days + 719468;
    const std::int64_t era = FloorDivide(z, 146097);
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year > INT_MAX || year < INT_MIN) {
        SetLastError(kErrorArithmeticOverflow);
        return false;
    }
    time->year = static_cast<int>(year);
    time->month = static_cast<int>(month);
    time->day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    time->hour = static_cast<int>(secondOfDay / 3600);
    time->minute = static_cast<int>(secondOfDay / 60 % 60);
    time->second = static_cast<int>(secondOfDay % 60);
    time->millisecond = static_cast<int>(nanoseconds / 1000000u);
    return true;
}

}  // namespace platform
