/*
 * Runs the application and its windows on Qt event loops, and turns a locale into number and date
 * formats. Run shows the main form and waits in a loop; closing that form leads through closeEvent
 * to Terminate, whose queued call to EndMainLoop ends the wait. ShowModal waits in a loop of its
 * own, which closeEvent also ends. Messages and errors go through Application::Boxes, so a
 * replaced set of boxes receives them too. Initialize belongs before Run, because it clears the
 * termination flag.
 */
#include "Platform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

namespace kelvo::app {

namespace {
int g_cursor = crDefault;
}

void Screen::SetCursor(int cursor) noexcept {
    if (cursor == g_cursor) return;
    g_cursor = cursor;
    // Without a GUI application the value is only remembered.
    if (qGuiApp == nullptr) return;
    while (QGuiApplication::overrideCursor() != nullptr) QGuiApplication::restoreOverrideCursor();
    // The override stack has just been emptied, so at most one entry exists and calls need not be
    // paired.
    if (cursor == crHourGlass) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

int Screen::Cursor() noexcept { return g_cursor; }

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
            box.setDefaultButton(QMessageBox::Cancel);
            break;
    }
    return box.exec() == QMessageBox::Ok;
}

Application& Application::Instance() {
    static Application app;
    return app;
}

void Application::Initialize() {
    // Windows end the program themselves; Qt must not quit behind their back.
    QApplication::setQuitOnLastWindowClosed(false);
    // The layouts' font is rarely installed here; these sans-serifs come closest to its metrics.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), QStringLiteral("Helvetica"),
                                QStringLiteral("DejaVu Sans")});
    // The task bar's name; no display name, which some platforms would append to every caption.
    QCoreApplication::setApplicationName(Title());
    terminated_ = false;
}

int Application::Run() {
    if (mainForm_ == nullptr) return 0;
    mainForm_->show();
    QEventLoop loop;
    mainLoop_ = &loop;
    // A Terminate during show() has already set the flag, and its queued call may have been
    // delivered by then; entering the loop could therefore wait forever.
    if (!terminated_) loop.exec();
    mainLoop_ = nullptr;
    return 0;
}

void Application::Terminate() {
    terminated_ = true;
    // Only the main loop ends on the request; Qt's own quit would also close every window.
    QMetaObject::invokeMethod(this, "EndMainLoop", Qt::QueuedConnection);
}

void Application::EndMainLoop() {
    // Delivered inside a modal form's loop, this marks the main loop to end, which happens once
    // the inner loop has returned.
    if (mainLoop_ != nullptr) mainLoop_->exit(0);
}

void Application::DestroyForms() {
    // Listeners run while the forms still exist and can let go of them.
    Q_EMIT AboutToDestroyForms();
    while (!forms_.empty()) forms_.pop_back();
    mainForm_ = nullptr;
}

void Application::ProcessMessages() {
    QCoreApplication::sendPostedEvents();
    // AllEvents includes user input, so other handlers may run before this returns; callers must
    // expect their state to have changed.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QString Application::ExeName() const { return QCoreApplication::applicationFilePath(); }

QString Application::Title() const { return TitleFromExeName(ExeName()); }

void Application::ShowException(const std::exception& e) {
    const QString text = ErrorBoxText(QString::fromUtf8(e.what()));
    Boxes().Show({BoxKind::Error, Title(), text});
}

MessageBoxes& Application::Boxes() {
    // Created at the first request, which is also how a slot reset to nullptr gets real boxes
    // again.
    if (!boxes_) boxes_ = std::make_unique<QtMessageBoxes>();
    return *boxes_;
}

void Application::SetMessageBoxes(std::unique_ptr<MessageBoxes> boxes) { boxes_ = std::move(boxes); }

QString TitleFromExeName(const QString& exePath) {
    QString name = QFileInfo(exePath).fileName();
    const auto dot = name.indexOf(u'.');
    if (dot >= 0) name.truncate(dot);
    if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString ErrorBoxText(const QString& message) {
    if (message.isEmpty()) return message;
    // Compare the last whole character, not half of a surrogate pair.
    const auto last = message.toUcs4().back();
    return last > U'.' ? message + u'.' : message;
}

QString ExtractFilePath(const QString& path) {
    const auto slash = path.lastIndexOf(u'/');
    return slash < 0 ? QString() : path.left(slash + 1);
}

void ShowMessage(const QString& text) {
    Application& app = Application::Instance();
    app.Boxes().Show({BoxKind::Message, app.Title(), text});
}

db::FormatSettings UserFormatSettings(const QLocale& locale) {
    db::FormatSettings fs;
    const QString point = locale.decimalPoint();
    // A decimal point that is not a single ASCII character does not fit a char, so the default
    // stays.
    if (point.size() == 1 && point[0].unicode() < 128) fs.DecimalSeparator = static_cast<char>(point[0].unicode());

    // Qt's d/dd, M/MM, yy/yyyy become d/dd, m/mm, yy/yyyy; the first separator between them is the date separator.
    const QString qt = locale.dateFormat(QLocale::ShortFormat);
    std::string format;
    char separator = 0;
    int fields = 0;
    // Each pass takes one run of equal characters: "dd.MM.yyyy" splits into dd, ., MM, ., yyyy and
    // ends as "dd/mm/yyyy" with '.' as separator.
    for (qsizetype i = 0; i < qt.size();) {
        const QChar c = qt[i];
        qsizetype n = 1;
        while (i + n < qt.size() && qt[i + n] == c) ++n;
        if (c == u'd' || c == u'M' || c == u'y') {
            const bool known = (c == u'y' && (n == 2 || n == 4)) || (c != u'y' && n <= 2);
            if (!known) return fs;  // names of months or days: keep the neutral format
            // '/' stands between fields whatever the locale writes there; the real character is
            // kept apart in separator.
            if (fields++ > 0) format += '/';
            format += std::string(static_cast<std::size_t>(n), c == u'M' ? 'm' : static_cast<char>(c.unicode()));
        } else if (separator == 0 && fields > 0 && !c.isSpace() && c.unicode() < 128) {
            separator = static_cast<char>(c.unicode());
        }
        i += n;
    }
    // Anything but three fields keeps the default date format, while the decimal separator set
    // above still holds.
    if (fields != 3 || separator == 0) return fs;
    fs.ShortDateFormat = format;
    fs.DateSeparator = separator;
    return fs;
}

Form::Form(QWidget* parent) : QWidget(parent) {}

void Form::FinishLayout() {
    // Where the layout's font is missing, a sans-serif of the same size stands in.
    QFont f = font();
    f.setStyleHint(QFont::SansSerif);
    setFont(f);
    // Freezes the size the form has now, so the layout must be complete before this call.
    setFixedSize(size());
    // Qt hides a visible window when its flags change, so this belongs before the first show.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
}

void Form::CenterOnDesktop() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // The frame, not the client area, is centred, so the title bar counts; availableGeometry
    // leaves out task bars.
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void Form::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first showing places the window and the focus; later ones leave both alone.
    if (!focusedOnce_) {
        focusedOnce_ = true;
        CenterOnDesktop();
        // The first control in tab order that takes the focus gets it.
        for (QWidget* w = nextInFocusChain(); w != nullptr && w != this; w = w->nextInFocusChain()) {
            // The focus chain is a ring, so the walk stops back at this form if no control
            // qualifies.
            if (w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) != 0) {
                w->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
}

int Form::ShowModal() {
    // 0 means undecided; closeEvent changes it to 2 when it accepts a close.
    modalResult_ = 0;
    setWindowModality(Qt::ApplicationModal);
    show();
    activateWindow();
    raise();
    QEventLoop loop;
    // From here until the pointer is cleared, IsModal is true and closeEvent takes its modal
    // branch.
    modalLoop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
    // A loop ended from outside (the application going down) counts as a cancel.
    if (modalResult_ == 0) modalResult_ = 2;
    modalLoop_ = nullptr;
    hide();
    // Qt applies a change of modality only to a hidden window, hence after hide().
    setWindowModality(Qt::NonModal);
    return modalResult_;
}

void Form::closeEvent(QCloseEvent* event) {
    CloseAction action = CloseAction::caHide;
    if (IsModal()) {
        modalResult_ = 2;
        // Handle keeps an exception from DoClose inside; action then holds its last value, so with
        // caHide untouched the close goes on.
        Handle([&] { DoClose(action); });
        if (action == CloseAction::caNone) {
            // A refused close must undo the preset 2, since the loop keeps running.
            modalResult_ = 0;
            event->ignore();
            return;
        }
        event->ignore();  // ShowModal hides the window once its loop has ended
        modalLoop_->exit(modalResult_);
        return;
    }
    Handle([&] { DoClose(action); });
    if (action == CloseAction::caNone) {
        event->ignore();
        return;
    }
    // Reached for every action except caNone, so caMinimize also ends the application when this is
    // the main form.
    if (Application::Instance().MainForm() == this) Application::Instance().Terminate();
    event->accept();
}

}  // namespace kelvo::app
