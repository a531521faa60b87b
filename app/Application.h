// The application object: its forms, the main message loop and its end, the title, the error box.
#pragma once

#include "MessageBoxes.h"

#include <QEventLoop>
#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <vector>

namespace kelvo::app {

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
    // Shows the main form and runs the message loop until Terminate.
    void Run();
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

}  // namespace kelvo::app
