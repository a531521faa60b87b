// Names taken from paths: the application's title and a path's folder.
#pragma once

#include <QString>

namespace kelvo::app {

// The application's title: the executable's name without folder, cut before its first full stop,
// every character after the first in lower case.
QString TitleFromExeName(const QString& exePath);
// Up to and including the last path separator.
QString ExtractFilePath(const QString& path);

}  // namespace kelvo::app
