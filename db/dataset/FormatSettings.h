// The user's number and date conventions, used to read text as numbers/dates and to write them as text.
#pragma once

#include "db/Variant.h"

#include <string>
#include <string_view>

namespace kelvo::db {

struct FormatSettings {
    char DecimalSeparator = '.';
    char DateSeparator = '-';
    // d/dd, m/mm, yy/yyyy; '/' stands for DateSeparator, anything else is written as is.
    std::string ShortDateFormat = "yyyy-mm-dd";
};

// Up to 15 significant digits, as a grid shows a number ("0.3", "1234.5", "1E+20").
std::string FormatFloat(double v, const FormatSettings& fs);
std::string FormatDate(Date d, const FormatSettings& fs);
// The date, then " hh:nn:ss" (and ".zzz" when there are milliseconds) unless it is midnight.
std::string FormatDateTime(const DateTime& dt, const FormatSettings& fs);

// Surrounding blanks are ignored; false when the text holds anything else than one number.
bool ParseFloat(std::string_view text, const FormatSettings& fs, double& out);
// Fields in the order of ShortDateFormat, separated by DateSeparator or the format's own separator;
// a one- or two-digit year lands within 50 years of the current one.
bool ParseDate(std::string_view text, const FormatSettings& fs, Date& out);
// A date, optionally followed by blanks and h:nn[:ss[.zzz]].
bool ParseDateTime(std::string_view text, const FormatSettings& fs, DateTime& out);

}  // namespace kelvo::db
