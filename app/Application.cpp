#include "Application.h"

#include "Form.h"
#include "PathNames.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>

namespace kelvo::app {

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

void Application::Run() {
    if (mainForm_ == nullptr) return;
    mainForm_->show();
    QEventLoop loop;
    mainLoop_ = &loop;
    if (!terminated_) loop.exec();
    mainLoop_ = nullptr;
}

void Application::Terminate() {
    terminated_ = true;
    // Only the main loop ends on the request; Qt's own quit would also close every window.
    QMetaObject::invokeMethod(this, "EndMainLoop", Qt::QueuedConnection);
}

void Application::EndMainLoop() {
    if (mainLoop_ != nullptr) mainLoop_->exit(0);
}

void Application::DestroyForms() {
    Q_EMIT AboutToDestroyForms();
    while (!forms_.empty()) forms_.pop_back();
    mainForm_ = nullptr;
}

void Application::ProcessMessages() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QString Application::ExeName() const { return QCoreApplication::applicationFilePath(); }

QString Application::Title() const { return TitleFromExeName(ExeName()); }

void Application::ShowException(const std::exception& e) {
    const QString text = ErrorBoxText(QString::fromUtf8(e.what()));
    Boxes().Show({BoxKind::Error, Title(), text});
}

MessageBoxes& Application::Boxes() {
    if (!boxes_) boxes_ = std::make_unique<QtMessageBoxes>();
    return *boxes_;
}

void Application::SetMessageBoxes(std::unique_ptr<MessageBoxes> boxes) { boxes_ = std::move(boxes); }

}  // namespace kelvo::app
