/*
 * Converts between calendar dates and day counts from 1970-01-01 with integer arithmetic alone,
 * and checks whether a year, month and day exist together. FromYmd checks nothing itself, so
 * unverified parts need IsValidYmd first.
 */
#include "Variant.h"

namespace kelvo::db {

// Howard Hinnant's days_from_civil / civil_from_days.
Date Date::FromYmd(int year, unsigned month, unsigned day) noexcept {
    // Years start in March here, so the leap day comes last: 1970-01-01 is day 306 of year 1969,
    // giving 584388 + 135080 - 719468 = 0.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return Date{static_cast<std::int32_t>(era * 146097 + static_cast<int>(doe) - 719468)};
}

void Date::ToYmd(int& year, unsigned& month, unsigned& day) const noexcept {
    const int z = days + 719468;
    // Taking off 146096 first makes negative counts round down, so doe stays within 0..146096.
    const int era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

bool Date::IsValidYmd(int year, unsigned month, unsigned day) noexcept {
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned max = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= max;
}

}  // namespace kelvo::db
