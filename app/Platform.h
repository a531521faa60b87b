// The small class-library layer the two windows stand on: the application object, forms shown
// normally or modally, the screen cursor, message boxes and the default error box.
#pragma once

#include "db/Cursor.h"
#include "db/dataset/FormatSettings.h"

#include <QEventLoop>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kelvo::app {

// Raised to leave a handler without any message.
class EAbort : public std::exception {
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

using db::crDefault;
using db::crHourGlass;

class Screen {
public:
    static void SetCursor(int cursor) noexcept;
    static int Cursor() noexcept;
};

// Sets the given cursor when it goes out of scope, however the scope is left.
class CursorRestore {
public:
    explicit CursorRestore(int cursor = crDefault) noexcept : cursor_(cursor) {}
    ~CursorRestore() { Screen::SetCursor(cursor_); }
    CursorRestore(const CursorRestore&) = delete;
    CursorRestore& operator=(const CursorRestore&) = delete;

private:
    int cursor_;
};

enum class BoxKind { Message, Error, Confirm };

struct BoxRequest {
    BoxKind kind;
    QString caption;
    QString text;
};

// Every modal box goes through this, so that tests can read and answer them.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // Returns once the box is closed; for Confirm, true when the operator said yes.
    virtual bool Show(const BoxRequest& request) = 0;
};

// Real boxes of the class library.
class QtMessageBoxes final : public MessageBoxes {
public:
    bool Show(const BoxRequest& request) override;
};

class Form;

class Application final : public QObject {
    Q_OBJECT
public:
    static Application& Instance();

    void Initialize();
    // The first form created becomes the main form.
    template <class T>
    void CreateForm(T*& reference) {
        auto form = std::make_unique<T>();
        reference = form.get();
        if (mainForm_ == nullptr) mainForm_ = reference;
        forms_.push_back(std::move(form));
    }
    // Shows the main form and runs the message loop until Terminate; returns the exit code.
    int Run();
    // Posts the termination request; closes nothing itself.
    void Terminate();
    // Destroys the forms, the last created first.
    void DestroyForms();

    void ProcessMessages();
    Form* MainForm() const noexcept { return mainForm_; }
    bool Terminated() const noexcept { return terminated_; }

    QString ExeName() const;
    QString Title() const;

    // The default error box for an exception that left an event handler.
    void ShowException(const std::exception& e);

    MessageBoxes& Boxes();
    // Tests put their own boxes in; nullptr restores the real ones.
    void SetMessageBoxes(std::unique_ptr<MessageBoxes> boxes);

Q_SIGNALS:
    // Emitted right before the forms are destroyed.
    void AboutToDestroyForms();

private:
    Application() = default;
    Q_INVOKABLE void EndMainLoop();
    std::vector<std::unique_ptr<Form>> forms_;
    Form* mainForm_ = nullptr;
    QEventLoop* mainLoop_ = nullptr;
    bool terminated_ = false;
    std::unique_ptr<MessageBoxes> boxes_;
};

// The application's title: the executable's name without folder, cut before its first full stop,
// every character after the first in lower case.
QString TitleFromExeName(const QString& exePath);
// The default error box's text: a full stop is added after a last character above '.'.
QString ErrorBoxText(const QString& message);
// Up to and including the last path separator.
QString ExtractFilePath(const QString& path);

void ShowMessage(const QString& text);

// The user's number and date conventions, from the system's locale; a date format the cache cannot
// follow (month names, for one) falls back to year-month-day.
db::FormatSettings UserFormatSettings(const QLocale& locale);

// Runs an event handler; whatever escapes it goes to the default error handling, never to Qt.
template <class F>
void Handle(F&& handler) noexcept {
    try {
        handler();
    } catch (const EAbort&) {
    } catch (const std::exception& e) {
        try {
            Application::Instance().ShowException(e);
        } catch (...) {
        }
    } catch (...) {
        try {
            Application::Instance().ShowException(std::runtime_error("Unknown error"));
        } catch (...) {
        }
    }
}

// Runs a group of steps that may fail; the first failure ends the group and is dropped.
template <class F>
void GuardedGroup(F&& steps) noexcept {
    try {
        steps();
    } catch (...) {
    }
}

enum class CloseAction { caNone, caHide, caFree, caMinimize };

// A window: fixed dialog frame with a close box only, centred on the desktop, shown normally or modally.
class Form : public QWidget {
    Q_OBJECT
public:
    explicit Form(QWidget* parent = nullptr);

    // Shows the window and runs a nested loop until it is closed; returns its modal result (2, cancel).
    int ShowModal();
    bool IsModal() const noexcept { return modalLoop_ != nullptr; }

protected:
    // Called once the layout is built; the fixed size and frame are taken from it.
    void FinishLayout();
    // OnClose; the action starts as caHide.
    virtual void DoClose(CloseAction& action) { (void)action; }
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void CenterOnDesktop();
    int modalResult_ = 0;
    QEventLoop* modalLoop_ = nullptr;
    bool focusedOnce_ = false;
};

}  // namespace kelvo::app
