// Typed values handed from the dBase reader to the client dataset.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kelvo::db {

// A calendar date as a day count from 1970-01-01 (proleptic Gregorian).
struct Date {
    std::int32_t days = 0;

    static Date FromYmd(int year, unsigned month, unsigned day) noexcept;
    void ToYmd(int& year, unsigned& month, unsigned& day) const noexcept;
    // False for month/day combinations that do not exist (31 April, 29 Feb in a common year...).
    static bool IsValidYmd(int year, unsigned month, unsigned day) noexcept;

    friend bool operator==(Date, Date) = default;
    friend auto operator<=>(Date, Date) = default;
};

struct DateTime {
    Date date;
    std::int32_t msecsOfDay = 0;  // 0 .. 86'399'999

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

using Bytes = std::vector<std::uint8_t>;

// Alternatives in this order; index 0 is null.
using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Date, DateTime, Bytes>;

inline bool IsNull(const Variant& v) noexcept { return std::holds_alternative<std::monostate>(v); }

// One callable of several lambdas, for std::visit over a Variant.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kelvo::db
