/*
 * Cuts a display title and a folder out of path strings without needing the file to exist.
 */
#include "PathNames.h"

#include <QFileInfo>

namespace kelvo::app {

QString TitleFromExeName(const QString& exePath) {
    QString name = QFileInfo(exePath).fileName();
    const auto dot = name.indexOf(u'.');
    // "/opt/TOOL.v2.EXE" gives "Tool".
    if (dot >= 0) name.truncate(dot);
    if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString ExtractFilePath(const QString& path) {
    const auto slash = path.lastIndexOf(u'/');
    // A path without a slash gives an empty string.
    return slash < 0 ? QString() : path.left(slash + 1);
}

}  // namespace kelvo::app
