// A window of the program: fixed dialog frame with a close box only, centred on the desktop,
// shown normally or modally.
#pragma once

#include <QEventLoop>
#include <QWidget>

namespace kelvo::app {

enum class CloseAction { caNone, caHide, caFree, caMinimize };

class Form : public QWidget {
    Q_OBJECT
public:
    explicit Form(QWidget* parent = nullptr);

    // Shows the window and runs a nested loop until it is closed.
    void ShowModal();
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
    QEventLoop* modalLoop_ = nullptr;
    bool focusedOnce_ = false;
};

}  // namespace kelvo::app
