// The open-file dialog: settings as the window gives them, shown through a replaceable runner.
#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace kelvo::app {

class OpenDialog;

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The full path of the confirmed file, or nothing when the operator cancelled.
    virtual std::optional<QString> Open(const OpenDialog& dialog) = 0;
};

// Qt's own (non-native) file dialog.
class QtFileDialogs final : public FileDialogs {
public:
    std::optional<QString> Open(const OpenDialog& dialog) override;
};

class OpenDialog {
public:
    QString Filter;  // "description|pattern[;pattern]|..."
    int FilterIndex = 1;
    QString DefaultExt;  // added, with a point, to a typed name that has no extension
    QString InitialDir;  // where the first opening starts
    QString FileName;    // the last confirmed file; later openings start there
    QString Title;       // empty: the dialog's standard title

    bool Execute();

    // Qt's name filters for Filter; every pattern matches in any letter case.
    QStringList QtNameFilters() const;

    static void SetRunner(std::unique_ptr<FileDialogs> runner);
    static FileDialogs& Runner();
};

}  // namespace kelvo::app
