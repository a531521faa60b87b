// Modal message boxes with one OK button (or OK and Cancel for a question), and their texts.
#pragma once

#include <QString>

namespace kelvo::app {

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

// The default error box's text: a full stop is added after a last character above '.'.
QString ErrorBoxText(const QString& message);

// A plain box with the application's title as caption.
void ShowMessage(const QString& text);

}  // namespace kelvo::app
