/*
 * Turns a Variant into the value that a field of a given type holds, or throws DbError when it
 * cannot. ConvertForField passes null through, then picks one helper by field type; each helper
 * takes the alternatives it accepts and refuses the rest. Text is parsed under the caller's
 * FormatSettings, which AsText also uses to write floats and dates. TextForField prepares strings
 * and can be called alone, giving a view without a copy when the value is already text.
 */
#include "db/dataset/Conversions.h"

#include "db/pg/SqlText.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kelvo::db {

namespace {

// Only builds the error; the caller throws it. SqlState() stays empty and ConnectionBroken()
// false, since the server had no part in it.
DbError InvalidValue(std::string_view name) { return DbError("Invalid value for field '" + std::string(name) + "'"); }
DbError RangeError() { return DbError("Range check error"); }

// The first n characters (UTF-8 code points) of s; n 0 is no limit.
std::string_view CutChars(std::string_view s, int n) noexcept {
    // A text has at most as many characters as bytes, so one of n bytes or fewer needs no
    // counting.
    if (n <= 0 || s.size() <= static_cast<std::size_t>(n)) return s;
    int chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Continuation bytes (10xxxxxx) are not counted, so the cut falls just before character n
        // + 1 and never splits one: "aéb" with n = 2 keeps three bytes, "aé".
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
    }
    return s;
}

std::int64_t FromDouble(std::string_view name, double d, std::int64_t lo, std::int64_t hi) {
    if (std::isnan(d)) throw InvalidValue(name);
    const double r = std::nearbyint(d);  // to nearest, ties to even: 2.5 -> 2, 3.5 -> 4
    // The range is tested after rounding: for a smallint 32767.4 becomes 32767 and passes, while
    // 32767.5 becomes 32768 and is refused.
    if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi))) throw RangeError();
    // hi of int64 is not a double; the cast stays in range since r <= 2^63 only when hi < 2^63.
    if (r >= 9223372036854775807.0) throw RangeError();
    return static_cast<std::int64_t>(r);
}

// The result lies within lo..hi or an error is thrown. Dates, byte strings and null end in the
// last lambda as invalid values.
std::int64_t ToInteger(std::string_view name, const Variant& v, std::int64_t lo, std::int64_t hi,
                       const FormatSettings& fs) {
    return std::visit(
        Overloaded{
            [](bool b) -> std::int64_t { return b ? 1 : 0; },
            [&](std::int64_t i) -> std::int64_t {
                if (i < lo || i > hi) throw RangeError();
                return i;
            },
            [&](double d) { return FromDouble(name, d, lo, hi); },
            [&](const std::string& text) -> std::int64_t {
                const std::string_view s = TrimSpaces(text);
                // Whole numbers are read exactly, so a 64-bit value keeps every digit.
                std::string_view t = s;
                // std::from_chars accepts no leading plus sign.
                if (!t.empty() && t.front() == '+') t.remove_prefix(1);
                // A minus counts as a sign only when no plus came before it, so "+-5" fails the
                // digit test and goes on to ParseFloat.
                const std::size_t signLen = !t.empty() && t.front() == '-' && s.front() != '+' ? 1 : 0;
                if (t.size() > signLen && std::all_of(t.begin() + static_cast<std::ptrdiff_t>(signLen), t.end(),
                                                      [](char ch) { return ch >= '0' && ch <= '9'; })) {
                    std::int64_t i = 0;
                    const auto r = std::from_chars(t.data(), t.data() + t.size(), i);
                    // Too many digits is a range error at once; falling through to ParseFloat
                    // would round the number to a double first.
                    if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && (i < lo || i > hi)))
                        throw RangeError();
                    if (r.ec == std::errc()) return i;
                }
                double d = 0;
                // Whatever is not a plain whole number comes here, the empty text included; a
                // parsed 2.5 is then rounded to 2 like any double.
                if (!ParseFloat(s, fs, d)) throw InvalidValue(name);
                return FromDouble(name, d, lo, hi);
            },
            [&](const auto&) -> std::int64_t { throw InvalidValue(name); },
        },
        v);
}

double ToFloat(std::string_view name, const Variant& v, const FormatSettings& fs) {
    return std::visit(Overloaded{
                          [](bool b) { return b ? 1.0 : 0.0; },
                          [](std::int64_t i) { return static_cast<double>(i); },  // rounded to nearest
                          [](double d) { return d; },
                          [&](const std::string& s) {
                              double d = 0;
                              if (!ParseFloat(s, fs, d)) throw InvalidValue(name);
                              return d;
                          },
                          [&](const auto&) -> double { throw InvalidValue(name); },
                      },
                      v);
}

// A plain date becomes midnight of that day. Numbers and booleans are refused, not read as day
// counts.
DateTime ToDateTime(std::string_view name, const Variant& v, const FormatSettings& fs) {
    return std::visit(Overloaded{
                          [](Date d) {
                              return DateTime{d, 0};
                          },
                          [](const DateTime& dt) { return dt; },
                          [&](const std::string& s) {
                              DateTime dt;
                              if (!ParseDateTime(s, fs, dt)) throw InvalidValue(name);
                              return dt;
                          },
                          [&](const auto&) -> DateTime { throw InvalidValue(name); },
                      },
                      v);
}

// Any nonzero number is true, but text must be one of the listed words or digits: "2" is refused
// although the integer 2 is true.
bool ToBool(std::string_view name, const Variant& v) {
    return std::visit(Overloaded{
                          [](bool b) { return b; },
                          [](std::int64_t i) { return i != 0; },
                          [](double d) { return d != 0.0; },
                          [&](const std::string& text) {
                              const std::string_view s = TrimSpaces(text);
                              if (IEquals(s, "true") || IEquals(s, "t") || s == "1") return true;
                              if (IEquals(s, "false") || IEquals(s, "f") || s == "0") return false;
                              throw InvalidValue(name);
                          },
                          [&](const auto&) -> bool { throw InvalidValue(name); },
                      },
                      v);
}

// Text is taken byte for byte, with no hex or escape decoding.
Bytes ToBytes(std::string_view name, const Variant& v) {
    if (const Bytes* b = std::get_if<Bytes>(&v)) return *b;
    if (const std::string* s = std::get_if<std::string>(&v)) return Bytes(s->begin(), s->end());
    throw InvalidValue(name);
}

}  // namespace

// The view points into v or into scratch, so both must outlive it and stay unchanged. Values other
// than text are written to scratch through AsText, null as an empty text.
std::string_view TextForField(std::string_view name, const Variant& v, int size, const FormatSettings& fs,
                              std::string& scratch) {
    const std::string* text = std::get_if<std::string>(&v);
    if (text == nullptr) {
        scratch = AsText(v, fs);
        text = &scratch;
    }
    // libpq reads a text parameter up to its first NUL: such a text would reach the table cut.
    if (text->find('\0') != std::string::npos)
        throw DbError("Invalid value for field '" + std::string(name) + "': the text holds a NUL character");
    // The NUL test above covers the whole text, even the part cut here. Trailing spaces go after
    // the cut, because it can expose new ones: "ab cd" at size 3 gives "ab".
    std::string_view s = CutChars(*text, size);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::string_view TrimSpaces(std::string_view s) noexcept {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

Variant ConvertForField(FieldType type, int size, std::string_view name, const Variant& v, const FormatSettings& fs) {
    // Null must leave here, since the numeric, date and byte helpers would throw on it.
    if (IsNull(v)) return {};
    switch (type) {
        case ftSmallint: return ToInteger(name, v, INT16_MIN, INT16_MAX, fs);
        case ftInteger: return ToInteger(name, v, INT32_MIN, INT32_MAX, fs);
        case ftLargeint: return ToInteger(name, v, INT64_MIN, INT64_MAX, fs);
        case ftFloat: return ToFloat(name, v, fs);
        case ftBoolean: return ToBool(name, v);
        // The time of day is dropped, not rounded.
        case ftDate: return ToDateTime(name, v, fs).date;
        case ftDateTime: return ToDateTime(name, v, fs);
        case ftString: {
            std::string scratch;
            // The copy is needed because the view may point into the local scratch.
            return std::string(TextForField(name, v, size, fs, scratch));
        }
        default: return ToBytes(name, v);  // kept in the server's binary form
    }
}

// Null and an empty string both give an empty text, so callers that must tell them apart test
// IsNull first. Bytes are copied unchanged and may hold NULs, which TextForField then refuses.
std::string AsText(const Variant& v, const FormatSettings& fs) {
    return std::visit(Overloaded{
                          [](std::monostate) { return std::string(); },
                          [](bool b) { return std::string(b ? "True" : "False"); },
                          [](std::int64_t i) { return std::to_string(i); },
                          [&](double d) { return FormatFloat(d, fs); },
                          [](const std::string& s) { return s; },
                          [&](Date d) { return FormatDate(d, fs); },
                          [&](const DateTime& dt) { return FormatDateTime(dt, fs); },
                          [](const Bytes& b) { return std::string(b.begin(), b.end()); },
                      },
                      v);
}

}  // namespace kelvo::db
