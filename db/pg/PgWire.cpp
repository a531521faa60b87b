/*
 * Converts dates, timestamps and numerics between the program's types and the forms the server
 * exchanges. Dates shift between day counts from 1970 and from 2000, and timestamps add a change
 * of unit between milliseconds and microseconds. A numeric is decoded by way of decimal text, so
 * rounding to a double happens once, in from_chars.
 */
#include "db/pg/PgWire.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kelvo::db::pgwire {

namespace {
constexpr std::int32_t kPgEpochDays = 10957;  // 2000-01-01 as days since 1970-01-01
constexpr std::int64_t kUsecPerDay = 86'400'000'000LL;
}  // namespace

std::int32_t EncodeDate(Date d) noexcept { return d.days - kPgEpochDays; }

Date DecodeDate(std::int32_t pgDays) noexcept { return Date{pgDays + kPgEpochDays}; }

std::int64_t EncodeTimestamp(const DateTime& dt) noexcept {
    return (static_cast<std::int64_t>(dt.date.days) - kPgEpochDays) * kUsecPerDay +
           static_cast<std::int64_t>(dt.msecsOfDay) * 1000;
}

DateTime DecodeTimestamp(std::int64_t usec) noexcept {
    std::int64_t days = usec / kUsecPerDay, rest = usec % kUsecPerDay;
    // Division truncates toward zero, so a moment before 2000 leaves a negative remainder.
    // Borrowing a day fixes that: -1 becomes day -1 and 86399999 ms.
    if (rest < 0) rest += kUsecPerDay, --days;
    return DateTime{Date{static_cast<std::int32_t>(days + kPgEpochDays)}, static_cast<std::int32_t>(rest / 1000)};
}

double DecodeNumeric(std::string_view bytes) {
    const char* p = bytes.data();
    const std::size_t len = bytes.size();
    if (len < 8) return std::numeric_limits<double>::quiet_NaN();
    const int ndigits = ReadBE<std::int16_t>(p);
    const int weight = ReadBE<std::int16_t>(p + 2);
    const auto sign = static_cast<std::uint16_t>(ReadBE<std::int16_t>(p + 4));
    // The digits must all be present before the loop below reads them.
    if (sign == 0xC000 || len < 8 + 2 * static_cast<std::size_t>(ndigits))
        return std::numeric_limits<double>::quiet_NaN();
    if (sign == 0xD000) return std::numeric_limits<double>::infinity();
    if (sign == 0xF000) return -std::numeric_limits<double>::infinity();
    std::string text = sign == 0x4000 ? "-" : "";
    for (int i = 0; i < ndigits; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, i == 0 ? "%d" : "%04d",
                      ReadBE<std::int16_t>(p + 8 + 2 * static_cast<std::size_t>(i)));
        text += buf;
    }
    if (ndigits == 0) text += "0";
    // The digits were joined as one integer, so the exponent puts the point back: 12345.67 arrives
    // as 1, 2345, 6700 with weight 1, giving 123456700e-4.
    text += "e" + std::to_string(4 * (weight - ndigits + 1));
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

void NumericText(double v, char* buf) noexcept {
    if (std::isnan(v)) {
        std::strcpy(buf, "NaN");
    } else if (std::isinf(v)) {
        std::strcpy(buf, v > 0 ? "Infinity" : "-Infinity");
    } else {
        *std::to_chars(buf, buf + 31, v).ptr = '\0';
    }
}

}  // namespace kelvo::db::pgwire
