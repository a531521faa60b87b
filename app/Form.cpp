/*
 * Handles the showing and closing of a window, alone or in a nested event loop. closeEvent asks
 * DoClose first, then refuses, ends the loop of ShowModal, or accepts, where the main form also
 * ends the application's loop. modalLoop_ points to a loop on ShowModal's stack and is set only
 * while that runs, which is how closeEvent tells the cases apart.
 */
#include "Form.h"

#include "Application.h"
#include "HandlerGuard.h"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>

namespace kelvo::app {

Form::Form(QWidget* parent) : QWidget(parent) {}

void Form::FinishLayout() {
    // Where the layout's font is missing, a sans-serif of the same size stands in.
    QFont f = font();
    f.setStyleHint(QFont::SansSerif);
    setFont(f);
    setFixedSize(size());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
}

void Form::CenterOnDesktop() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void Form::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first showing centres the window and picks the focus; a later one does not move it
    // again.
    if (!focusedOnce_) {
        focusedOnce_ = true;
        CenterOnDesktop();
        // The first control in tab order that takes the focus gets it.
        for (QWidget* w = nextInFocusChain(); w != nullptr && w != this; w = w->nextInFocusChain()) {
            if (w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) != 0) {
                w->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
}

void Form::ShowModal() {
    setWindowModality(Qt::ApplicationModal);
    show();
    activateWindow();
    raise();
    QEventLoop loop;
    modalLoop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
    modalLoop_ = nullptr;
    hide();
    setWindowModality(Qt::NonModal);
}

void Form::closeEvent(QCloseEvent* event) {
    CloseAction action = CloseAction::caHide;
    Handle([&] { DoClose(action); });
    // Only caNone keeps the window; the other actions are treated alike. If DoClose throws, the
    // action set so far counts, caHide at first.
    if (action == CloseAction::caNone) {
        event->ignore();
        return;
    }
    if (IsModal()) {
        event->ignore();  // ShowModal hides the window once its loop has ended
        modalLoop_->exit(0);
        return;
    }
    // Terminate only posts its request, so the event is still accepted below.
    if (Application::Instance().MainForm() == this) Application::Instance().Terminate();
    event->accept();
}

}  // namespace kelvo::app
