#include "UserLocale.h"

namespace kelvo::app {

db::FormatSettings UserFormatSettings(const QLocale& locale) {
    db::FormatSettings fs;
    const QString point = locale.decimalPoint();
    if (point.size() == 1 && point[0].unicode() < 128) fs.DecimalSeparator = static_cast<char>(point[0].unicode());

    // Qt's d/dd, M/MM, yy/yyyy become d/dd, m/mm, yy/yyyy; the first separator between them is the date separator.
    const QString qt = locale.dateFormat(QLocale::ShortFormat);
    std::string format;
    char separator = 0;
    int fields = 0;
    for (qsizetype i = 0; i < qt.size();) {
        const QChar c = qt[i];
        qsizetype n = 1;
        while (i + n < qt.size() && qt[i + n] == c) ++n;
        if (c == u'd' || c == u'M' || c == u'y') {
            const bool known = (c == u'y' && (n == 2 || n == 4)) || (c != u'y' && n <= 2);
            if (!known) return fs;  // names of months or days: keep the neutral format
            if (fields++ > 0) format += '/';
            format += std::string(static_cast<std::size_t>(n), c == u'M' ? 'm' : static_cast<char>(c.unicode()));
        } else if (separator == 0 && fields > 0 && !c.isSpace() && c.unicode() < 128) {
            separator = static_cast<char>(c.unicode());
        }
        i += n;
    }
    if (fields != 3 || separator == 0) return fs;
    fs.ShortDateFormat = format;
    fs.DateSeparator = separator;
    return fs;
}

}  // namespace kelvo::app
