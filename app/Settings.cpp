#include "Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <sys/stat.h>

#include <stdexcept>

namespace kelvo::app {

QString ConfigFilePath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("ImportKelvo/ImportKelvo.ini"));
}

ConnectionSettings ReadConnectionSettings() {
    const QString path = ConfigFilePath();
    ConnectionSettings s;
    if (!QFileInfo::exists(path)) return s;

    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        throw std::runtime_error(QStringLiteral("The configuration file %1 cannot be read").arg(path).toStdString());
    s.hostName = ini.value(QStringLiteral("Connection/HostName")).toString();
    s.password = ini.value(QStringLiteral("Connection/Password")).toString();

    if (!s.password.isEmpty()) {
        struct stat st {};
        const QByteArray native = QFile::encodeName(path);
        if (::stat(native.constData(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            s.password.clear();
            throw std::runtime_error(
                QStringLiteral("The configuration file %1 holds the database password but others than its owner "
                               "may read it; allow only its owner to read it (chmod 600)")
                    .arg(path)
                    .toStdString());
        }
    }
    return s;
}

}  // namespace kelvo::app
