/*
 * Implements a log-style text box without scroll bars and a line-list view over its document. The
 * view maps lines to text blocks and uses a flag to tell an empty log from one holding an empty
 * line.
 */
#include "Widgets.h"

#include <QTextBlock>
#include <QTextDocument>

namespace kelvo::app {

Memo::Memo(QWidget* parent) : QPlainTextEdit(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setTabChangesFocus(true);
    setUndoRedoEnabled(false);  // the log can grow long; no undo history behind it
}

int MemoLines::Add(const QString& line) {
    // After Add("") on an empty memo the document still looks empty, but hasLines_ makes Count()
    // give 1 and this call return 0.
    if (!hasLines_ && memo_.document()->isEmpty()) {
        memo_.setPlainText(line);
    } else {
        memo_.appendPlainText(line);
    }
    hasLines_ = true;
    return Count() - 1;
}

void MemoLines::Clear() {
    memo_.clear();
    hasLines_ = false;
}

int MemoLines::Count() const {
    if (!hasLines_ && memo_.document()->isEmpty()) return 0;
    return memo_.document()->blockCount();
}

QString MemoLines::operator[](int index) const { return memo_.document()->findBlockByNumber(index).text(); }

}  // namespace kelvo::app
