// PostgreSQL's binary wire format of the types the program handles, and their type OIDs.
#pragma once

#include "db/Variant.h"

#include <libpq-fe.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelvo::db {

// Type OIDs as the server's catalog has them (pg_type.h is not part of the client headers).
namespace pgtype {
inline constexpr Oid Bool = 16, Bytea = 17, Name = 19, Int8 = 20, Int2 = 21, Int4 = 23, Text = 25, Json = 114,
                     Float4 = 700, Float8 = 701, Unknown = 705, Bpchar = 1042, Varchar = 1043, Date = 1082,
                     Timestamp = 1114, TimestampTz = 1184, Numeric = 1700;
}

namespace pgwire {

// Big-endian integers and IEEE floats of 2, 4 or 8 bytes.
template <class T>
T ReadBE(const char* p) noexcept {
    using U =
        std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>, T>>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) u = static_cast<U>((u << 8) | static_cast<unsigned char>(p[i]));
    return std::bit_cast<T>(u);
}

template <class T>
void WriteBE(char* p, T v) noexcept {
    using U =
        std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>, T>>;
    U u = std::bit_cast<U>(v);
    for (std::size_t i = sizeof(U); i-- > 0;) {
        p[i] = static_cast<char>(u & 0xFF);
        u = static_cast<U>(u >> 8);
    }
}

// date: days since 2000-01-01.
std::int32_t EncodeDate(Date d) noexcept;
Date DecodeDate(std::int32_t pgDays) noexcept;
// timestamp: microseconds since 2000-01-01 00:00; sub-millisecond digits are dropped on the way in.
std::int64_t EncodeTimestamp(const DateTime& dt) noexcept;
DateTime DecodeTimestamp(std::int64_t usec) noexcept;
// numeric's binary form (digit count, weight, sign, scale, base-10000 digits) as the nearest double.
double DecodeNumeric(std::string_view bytes);
// numeric takes text: the shortest form that reads back as the same double, NUL-terminated; buf holds 32.
void NumericText(double v, char* buf) noexcept;

}  // namespace pgwire
}  // namespace kelvo::db
