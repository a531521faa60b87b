// The log box: a memo whose lines are added and counted one by one.
#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace kelvo::app {

class Memo;

// The memo's lines: Add appends one line, an empty one included.
class MemoLines {
public:
    explicit MemoLines(Memo& memo) noexcept : memo_(memo) {}
    int Add(const QString& line);
    void Clear();
    int Count() const;
    QString operator[](int index) const;

private:
    Memo& memo_;
    bool hasLines_ = false;
};

// A plain, editable text box without scroll bars that wraps at its width; Tab moves the focus.
class Memo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit Memo(QWidget* parent = nullptr);
    MemoLines Lines{*this};
};

}  // namespace kelvo::app
