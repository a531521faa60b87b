// The user's number and date conventions for the dataset's text conversions.
#pragma once

#include "db/dataset/FormatSettings.h"

#include <QLocale>

namespace kelvo::app {

// From the system's locale; a date format the cache cannot follow (month names, for one) falls back
// to year-month-day.
db::FormatSettings UserFormatSettings(const QLocale& locale);

}  // namespace kelvo::app
