// The program's settings file: an INI-like text in the user's configuration folder.
//
//   [Connection]
//   HostName=db.example.lan
//   Password=...
//   [Dbf]
//   CodePage=CP1250
//
// A value is every byte after the first '=' of its line up to the end of that line, exactly as
// written: no quotes, escapes, lists or comments inside it, blanks kept. A line ends at LF (a CR
// just before it belongs to the line end), so a value cannot hold a line break.
#pragma once

#include <QLocale>
#include <QString>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::app {

// What the file holds, by section and key; names compare exactly.
class SettingsFile {
public:
    // Reads the file at path. A missing file is an empty one. A file that exists but cannot be read,
    // is not a text file, or has a line without '=' in one of the known sections throws
    // std::runtime_error naming the file.
    static SettingsFile Read(const std::string& path);
    // The same rules over text already read; path only names the file in errors.
    static SettingsFile Parse(std::string_view text, const std::string& path);

    std::optional<std::string> Value(std::string_view section, std::string_view key) const;
    // True when others than the file's owner may do anything with it.
    bool OthersHaveAccess() const noexcept { return othersHaveAccess_; }

private:
    // Keyed by section, a line feed (which no name holds) and key.
    std::map<std::string, std::string, std::less<>> values_;
    bool othersHaveAccess_ = false;
};

struct ConnectionSettings {
    std::string hostName;
    std::string password;
};

// <config folder>/ImportKelvo/ImportKelvo.ini
QString ConfigFilePath();

// [Connection] HostName and Password; both empty without a file. A password in a file that others
// than its owner may read is refused, as libpq refuses such a password file.
ConnectionSettings ReadConnectionSettings();

// The code page (an iconv name) for dBase files that name none: [Dbf] CodePage when set and not empty,
// else the Windows ANSI code page of the locale. A name iconv does not know throws, naming the setting
// and the file.
std::string DbfFallbackCodePage(const QLocale& locale);

}  // namespace kelvo::app
