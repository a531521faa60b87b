#include "Memo.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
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
    QTextCursor end(memo_.document());
    end.movePosition(QTextCursor::End);
    if (hasLines_ || !memo_.document()->isEmpty()) end.insertBlock();
    end.insertText(line);
    hasLines_ = true;
    // The newest line stays in view, as in an edit box that takes the text at its end.
    memo_.verticalScrollBar()->setValue(memo_.verticalScrollBar()->maximum());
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
