/*
 * Shows the application's message boxes with Qt and prepares the text of error boxes. A request's
 * kind selects the icon and the buttons.
 */
#include "MessageBoxes.h"

#include "Application.h"

#include <QMessageBox>

namespace kelvo::app {

bool QtMessageBoxes::Show(const BoxRequest& request) {
    QMessageBox box;
    box.setWindowTitle(request.caption);
    box.setText(request.text);
    box.setWindowModality(Qt::ApplicationModal);
    switch (request.kind) {
        case BoxKind::Message:
            box.setIcon(QMessageBox::NoIcon);
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case BoxKind::Error:
            box.setIcon(QMessageBox::Critical);
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case BoxKind::Confirm:
            box.setIcon(QMessageBox::Question);
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            // Enter on an untouched question picks Cancel, so agreeing takes a deliberate choice.
            box.setDefaultButton(QMessageBox::Cancel);
            break;
    }
    // exec returns the code of the button that closed the box; Escape on a question counts as
    // Cancel and gives false.
    return box.exec() == QMessageBox::Ok;
}

QString ErrorBoxText(const QString& message) {
    if (message.isEmpty()) return message;
    // Compare the last whole character, not half of a surrogate pair.
    const auto last = message.toUcs4().back();
    // "Disk full" ends in 'l', above '.', and gains a stop; "Failed!" ends in '!', below it, and
    // stays unchanged.
    return last > U'.' ? message + u'.' : message;
}

void ShowMessage(const QString& text) {
    Application& app = Application::Instance();
    app.Boxes().Show({BoxKind::Message, app.Title(), text});
}

}  // namespace kelvo::app
