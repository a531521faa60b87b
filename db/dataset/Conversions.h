// How a value written into a field of the client dataset becomes what the field holds, and how a value
// is shown as text. The rules follow the old client dataset: see the conversion table test.
#pragma once

#include "db/DbError.h"
#include "db/Variant.h"
#include "db/dataset/Field.h"
#include "db/dataset/FormatSettings.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::db {

// The value as a field of this type and size holds it: null stays null; integers of every width as
// int64, floats as double, dates as Date, date-times as DateTime, texts cut to `size` characters (0: no
// limit) without trailing blanks, anything else as Bytes. Throws "Invalid value for field '<name>'" or
// "Range check error" for a value the field cannot take.
Variant ConvertForField(FieldType type, int size, std::string_view name, const Variant& v, const FormatSettings& fs);

// What a text field of `size` characters keeps of a non-null value, as ConvertForField; it points into
// the value or into scratch.
std::string_view TextForField(std::string_view name, const Variant& v, int size, const FormatSettings& fs,
                              std::string& scratch);

// A value as text: numbers and dates in the user's locale, a null as "".
std::string AsText(const Variant& v, const FormatSettings& fs);

// Surrounding spaces dropped; tabs kept, unlike the locale parsers' own trimming.
std::string_view TrimSpaces(std::string_view s) noexcept;

}  // namespace kelvo::db
