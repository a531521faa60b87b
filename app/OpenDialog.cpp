/*
 * Asks the user for a file and keeps the answer in the dialog object. Execute hands the whole
 * object to the current runner, which reads the settings from it and returns a path or nothing.
 * The runner sits in one slot shared by all dialogs, and QtFileDialogs fills it when none was set.
 */
#include "OpenDialog.h"

#include <QFileDialog>
#include <QFileInfo>

namespace kelvo::app {

namespace {
std::unique_ptr<FileDialogs>& RunnerSlot() {
    static std::unique_ptr<FileDialogs> runner;
    return runner;
}

// Turns each cased letter into a two-letter set, so "*.dbf" becomes "*.[dD][bB][fF]"; digits, dots
// and wildcards pass unchanged.
QString AnyCase(const QString& pattern) {
    QString out;
    for (QChar c : pattern) {
        if (c.isLetter() && c.toLower() != c.toUpper())
            out += u'[' + QString(c.toLower()) + QString(c.toUpper()) + u']';
        else
            out += c;
    }
    return out;
}
}  // namespace

void OpenDialog::SetRunner(std::unique_ptr<FileDialogs> runner) { RunnerSlot() = std::move(runner); }

FileDialogs& OpenDialog::Runner() {
    // Created on first use, so SetRunner with nullptr brings Qt's dialog back at the next call.
    if (!RunnerSlot()) RunnerSlot() = std::make_unique<QtFileDialogs>();
    return *RunnerSlot();
}

bool OpenDialog::Execute() {
    const std::optional<QString> chosen = Runner().Open(*this);
    // A cancel leaves FileName as it was.
    if (!chosen) return false;
    FileName = *chosen;
    return true;
}

QStringList OpenDialog::QtNameFilters() const {
    QStringList out;
    const QStringList parts = Filter.split(u'|');
    // Parts go in pairs: "dbf|*.dbf" yields "dbf (*.[dD][bB][fF])", and a last description without
    // a pattern is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& p : parts[i + 1].split(u';', Qt::SkipEmptyParts)) patterns << AnyCase(p.trimmed());
        out << parts[i] + QStringLiteral(" (") + patterns.join(u' ') + u')';
    }
    return out;
}

std::optional<QString> QtFileDialogs::Open(const OpenDialog& d) {
    QFileDialog dlg;
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setOption(QFileDialog::HideNameFilterDetails, true);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::AnyFile);  // neither the file nor its folder has to exist
    dlg.setWindowModality(Qt::ApplicationModal);
    if (!d.Title.isEmpty()) dlg.setWindowTitle(d.Title);
    const QStringList filters = d.QtNameFilters();
    dlg.setNameFilters(filters);
    // FilterIndex counts from 1, the list from 0; an index out of range selects nothing here.
    if (d.FilterIndex >= 1 && d.FilterIndex <= filters.size()) dlg.selectNameFilter(filters[d.FilterIndex - 1]);
    dlg.setDefaultSuffix(d.DefaultExt);
    if (!d.FileName.isEmpty()) {
        const QFileInfo last(d.FileName);
        dlg.setDirectory(last.absolutePath());
        dlg.selectFile(last.fileName());
    } else {
        dlg.setDirectory(d.InitialDir);
    }
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dlg.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return files.first();
}

}  // namespace kelvo::app
