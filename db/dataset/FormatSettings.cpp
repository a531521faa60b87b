/*
 * Writes numbers, dates and date-times as text and reads them back, both directions driven by the
 * same FormatSettings. The writers build on each other: a date-time is its date text plus a fixed
 * time tail. The readers trim the text, take it from left to right and refuse it if something is
 * left over; the two date readers share ParseDatePart. They set the output argument only on
 * success, so a caller's value survives a failed parse. No state is kept between calls, but a
 * short year depends on the system clock.
 */
#include "db/dataset/FormatSettings.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace kelvo::db {

namespace {

std::string_view TrimBlanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Plain ASCII tests, independent of the locale and defined for negative chars, unlike
// std::isdigit.
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// width is a minimum, filled with zeros: 7 with width 2 gives "07", while 2024 with width 2 keeps
// its four digits. The 24 bytes hold a 64-bit value with its sign.
void AppendNumber(std::string& out, long v, int width) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%0*ld", width, v);
    out.append(buf, static_cast<std::size_t>(n));
}

int CurrentYear() {
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return static_cast<int>(std::chrono::year_month_day(today).year());
}

// Order of day, month and year as the format names them: "dmy", "mdy", "ymd"...
std::string FieldOrder(std::string_view format) {
    // The first occurrence of a letter decides, so "dd/mm/yyyy" gives "dmy". A format that lacks
    // one of the three falls back to "ymd", so ParseDatePart can index three characters without a
    // check.
    std::string order;
    for (char c : format) {
        const char l = Lower(c);
        if ((l == 'd' || l == 'm' || l == 'y') && order.find(l) == std::string::npos) order.push_back(l);
    }
    return order.size() == 3 ? order : std::string("ymd");
}

// The format's literals count next to DateSeparator: "dd.mm.yyyy" with DateSeparator '-' reads
// 05.03.2024 as well as 05-03-2024.
bool IsDateSeparator(char c, const FormatSettings& fs) noexcept {
    if (c == fs.DateSeparator) return true;
    for (char f : fs.ShortDateFormat) {
        const char l = Lower(f);
        if (l != 'd' && l != 'm' && l != 'y' && f == c) return true;
    }
    return false;
}

// Parses the date part at the start of s; returns the bytes used, 0 on failure.
std::size_t ParseDatePart(std::string_view s, const FormatSettings& fs, Date& out) {
    int parts[3];
    int digits[3];
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (i >= s.size() || !IsDateSeparator(s[i], fs)) return 0;
            ++i;
        }
        const std::size_t b = i;
        int v = 0;
        while (i < s.size() && IsDigit(s[i]) && i - b < 4) v = v * 10 + (s[i++] - '0');
        // A missing number or a fifth digit fails the parse, so "20240305" is refused rather than
        // cut into pieces.
        if (i == b || (i < s.size() && IsDigit(s[i]))) return 0;
        parts[k] = v;
        digits[k] = static_cast<int>(i - b);
    }
    const std::string order = FieldOrder(fs.ShortDateFormat);
    int year = 0, month = 0, day = 0, yearDigits = 0;
    for (int k = 0; k < 3; ++k) {
        switch (order[static_cast<std::size_t>(k)]) {
            case 'd':
                day = parts[k];
                if (digits[k] > 2) return 0;
                break;
            case 'm':
                month = parts[k];
                if (digits[k] > 2) return 0;
                break;
            default:
                year = parts[k];
                yearDigits = digits[k];
                break;
        }
    }
    if (yearDigits <= 2) {
        // The century that puts the year nearest to now, within 50 years.
        const int now = CurrentYear();
        // With now = 2025 the base is 1900: 80 becomes 1980, while 30 gives 1930, which lies
        // before 1975 and moves on to 2030. The result runs from now - 50 to now + 49.
        year += (now - 50) / 100 * 100;
        if (year < now - 50) year += 100;
    }
    if (year < 1 || !Date::IsValidYmd(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) return 0;
    out = Date::FromYmd(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return i;
}

}  // namespace

std::string FormatFloat(double v, const FormatSettings& fs) {
    // These texts are for display; ParseFloat does not read them back.
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    char buf[40];
    // Fifteen digits hide binary rounding, so 0.1 + 0.2 prints as 0.3. The price is that the text
    // does not always read back as the same double.
    const int n = std::snprintf(buf, sizeof buf, "%.15G", v);
    std::string out(buf, static_cast<std::size_t>(n));
    for (char& c : out)
        if (c == '.') c = fs.DecimalSeparator;
    return out;
}

std::string FormatDate(Date d, const FormatSettings& fs) {
    int y = 0;
    unsigned m = 0, day = 0;
    d.ToYmd(y, m, day);
    std::string out;
    const std::string_view f = fs.ShortDateFormat;
    for (std::size_t i = 0; i < f.size();) {
        const char l = Lower(f[i]);
        // A run of one letter, in either case, is one field, so "DD" and "dd" act alike.
        std::size_t run = 1;
        while (i + run < f.size() && Lower(f[i + run]) == l) ++run;
        if (l == 'd') {
            AppendNumber(out, day, run >= 2 ? 2 : 1);
        } else if (l == 'm') {
            AppendNumber(out, m, run >= 2 ? 2 : 1);
        } else if (l == 'y') {
            if (run <= 2)
                AppendNumber(out, ((y % 100) + 100) % 100, 2);
            else
                AppendNumber(out, y, 4);
        } else {
            for (std::size_t k = 0; k < run; ++k) out.push_back(f[i] == '/' ? fs.DateSeparator : f[i]);
        }
        i += run;
    }
    return out;
}

std::string FormatDateTime(const DateTime& dt, const FormatSettings& fs) {
    std::string out = FormatDate(dt.date, fs);
    if (dt.msecsOfDay == 0) return out;
    const long ms = dt.msecsOfDay;
    out.push_back(' ');
    // These separators are fixed, not taken from fs, and match what ParseDateTime reads: 25509250
    // ms becomes "07:05:09.250".
    AppendNumber(out, ms / 3'600'000, 2);
    out.push_back(':');
    AppendNumber(out, ms / 60'000 % 60, 2);
    out.push_back(':');
    AppendNumber(out, ms / 1000 % 60, 2);
    if (ms % 1000 != 0) {
        out.push_back('.');
        AppendNumber(out, ms % 1000, 3);
    }
    return out;
}

bool ParseFloat(std::string_view text, const FormatSettings& fs, double& out) {
    const std::string_view s = TrimBlanks(text);
    // Only [sign] digits [separator digits] [e [sign] digits]: no "inf", "nan", hex or group separators.
    std::string norm;
    norm.reserve(s.size());
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        // A leading plus is dropped because from_chars refuses one there; in the exponent it is
        // accepted and copied.
        if (s[i] == '-') norm.push_back('-');
        ++i;
    }
    std::size_t mantissa = 0;
    while (i < s.size() && IsDigit(s[i])) norm.push_back(s[i++]), ++mantissa;
    if (i < s.size() && s[i] == fs.DecimalSeparator) {
        norm.push_back('.');
        ++i;
        while (i < s.size() && IsDigit(s[i])) norm.push_back(s[i++]), ++mantissa;
    }
    // One digit on either side of the separator is enough: with ',' as separator "5," and ",5"
    // pass, a lone "," fails.
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        norm.push_back('e');
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) norm.push_back(s[i++]);
        const std::size_t b = i;
        while (i < s.size() && IsDigit(s[i])) norm.push_back(s[i++]);
        if (i == b) return false;
    }
    if (i != s.size()) return false;
    double v = 0;
    // from_chars expects '.' in any locale, hence the rewritten copy. A number beyond the range of
    // double, such as 1e999, yields an error code and is refused.
    const auto r = std::from_chars(norm.data(), norm.data() + norm.size(), v);
    if (r.ec != std::errc() || r.ptr != norm.data() + norm.size()) return false;
    out = v;
    return true;
}

bool ParseDate(std::string_view text, const FormatSettings& fs, Date& out) {
    const std::string_view s = TrimBlanks(text);
    Date d;
    const std::size_t used = ParseDatePart(s, fs, d);
    if (used == 0 || used != s.size()) return false;
    out = d;
    return true;
}

bool ParseDateTime(std::string_view text, const FormatSettings& fs, DateTime& out) {
    const std::string_view s = TrimBlanks(text);
    Date d;
    std::size_t i = ParseDatePart(s, fs, d);
    if (i == 0) return false;
    long ms = 0;
    if (i < s.size()) {
        if (s[i] != ' ' && s[i] != 'T') return false;
        while (i < s.size() && (s[i] == ' ' || s[i] == 'T')) ++i;
        // Parts that are not given stay 0, and k counts those read: "10:30" ends with k = 2 and
        // passes, "10" ends with k = 1 and fails.
        long part[3] = {0, 0, 0};
        int k = 0;
        for (; k < 3; ++k) {
            if (k > 0) {
                if (i >= s.size() || s[i] != ':') break;
                ++i;
            }
            const std::size_t b = i;
            while (i < s.size() && IsDigit(s[i]) && i - b < 2) part[k] = part[k] * 10 + (s[i++] - '0');
            if (i == b) return false;
        }
        if (k < 2 || part[0] > 23 || part[1] > 59 || part[2] > 59) return false;
        long frac = 0;
        if (k == 3 && i < s.size() && s[i] == '.') {
            ++i;
            const std::size_t b = i;
            long scale = 100;
            while (i < s.size() && IsDigit(s[i])) {
                // The digits weigh 100, 10 and 1, after which scale is 0: ".5" gives 500 and
                // ".1239" gives 123, cut and not rounded.
                if (scale > 0) frac += (s[i] - '0') * scale;
                scale /= 10;
                ++i;
            }
            if (i == b) return false;
        }
        if (i != s.size()) return false;
        ms = ((part[0] * 60 + part[1]) * 60 + part[2]) * 1000 + frac;
    }
    out = DateTime{d, static_cast<std::int32_t>(ms)};
    return true;
}

}  // namespace kelvo::db
