// Where the two connection settings live: an INI file in the user's configuration folder.
#pragma once

#include <QString>

namespace kelvo::app {

struct ConnectionSettings {
    QString hostName;
    QString password;
};

// <config folder>/ImportKelvo/ImportKelvo.ini, group [Connection], keys HostName and Password.
QString ConfigFilePath();

// A missing file gives two empty values. A password in a file that others than its owner
// may read is refused, as libpq refuses such a password file.
ConnectionSettings ReadConnectionSettings();

}  // namespace kelvo::app
