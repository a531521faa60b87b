/*
 * Shows a DataSource as an editable table and turns keys and focus changes into row operations on
 * it. Inserting or appending a row ends in setCurrentIndex, and a move of the current cell comes
 * back through currentChanged, which either drops a new row left untouched or tells the source its
 * current row. A model reset leads to SizeColumns, which also restores the current cell from the
 * dataset.
 */
#include "DBGrid.h"

#include "Application.h"
#include "DataSource.h"
#include "HandlerGuard.h"

#include <QHeaderView>
#include <QKeyEvent>

namespace kelvo::app {

DBGrid::DBGrid(QWidget* parent) : QTableView(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setTabKeyNavigation(true);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed);
    // Fixed row heights keep a grid of a million rows quick.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    // The indicator column: just wide enough for its mark.
    verticalHeader()->setFixedWidth(fontMetrics().height() + 4);
    verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Every title in the grid's font: Qt would draw the current column's title bold.
    horizontalHeader()->setHighlightSections(false);
}

// setModel comes before connect because it hooks the view's own reset to the same signal; slots
// run in connection order, so the current cell set by SizeColumns is not wiped afterwards.
void DBGrid::SetDataSource(DataSource* source) {
    source_ = source;
    setModel(source);
    connect(source, &QAbstractItemModel::modelReset, this, &DBGrid::SizeColumns);
}

void DBGrid::SizeColumns() {
    if (source_ == nullptr || source_->DataSet() == nullptr || !source_->DataSet()->Active()) return;
    const auto& ds = *source_->DataSet();
    const int charWidth = fontMetrics().averageCharWidth();
    for (int c = 0; c < ds.FieldCount(); ++c) {
        const auto& f = ds.Fields(c);
        // A string field of size 100 is held to 40 characters, one of size 2 raised to 4; a longer
        // field name then widens the column, so size 2 under the name "emitent" gives 7.
        int chars = f.DataType() == db::ftString ? std::clamp(f.Size(), 4, 40) : 12;
        chars = std::max<int>(chars, static_cast<int>(f.FieldName().size()));
        setColumnWidth(c, chars * charWidth + 8);
    }
    // The grid follows the dataset's current row and keeps it in view; the scroll range must know the
    // new rows first.
    if (source_->rowCount() > 0) {
        setCurrentIndex(source_->index(std::max(ds.RecNo(), 0), 0));
        updateGeometries();
        scrollTo(currentIndex());
    }
}

void DBGrid::keyPressEvent(QKeyEvent* event) {
    if (source_ == nullptr || state() == QAbstractItemView::EditingState) {
        QTableView::keyPressEvent(event);
        return;
    }
    // Without a current cell, row is -1: Delete is skipped, Insert goes to row 0, and Down on an
    // empty grid appends the first row, since -1 equals rowCount() - 1.
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    const int col = currentIndex().isValid() ? currentIndex().column() : 0;
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::ControlModifier && row >= 0) {
        Handle([&] {
            // A new row goes without the question, because the || stops before the box is shown.
            if (source_->IsNewRow(row) ||
                Application::Instance().Boxes().Show(
                    {BoxKind::Confirm, Application::Instance().Title(), QStringLiteral("Delete record?")}))
                source_->DeleteRow(row);
        });
        return;
    }
    if (event->key() == Qt::Key_Insert && event->modifiers() == Qt::NoModifier) {
        Handle([&] {
            const int at = source_->InsertRow(row < 0 ? 0 : row);
            if (at >= 0) setCurrentIndex(source_->index(at, col));
        });
        return;
    }
    if (event->key() == Qt::Key_Down && event->modifiers() == Qt::NoModifier && row == source_->rowCount() - 1 &&
        !source_->IsNewRow(row)) {
        Handle([&] {
            const int at = source_->AppendRow();
            if (at >= 0) setCurrentIndex(source_->index(at, col));
        });
        return;
    }
    QTableView::keyPressEvent(event);
}

void DBGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    // The base class goes first since it commits an open editor of the cell being left; only then
    // can the row be judged untouched.
    QTableView::currentChanged(current, previous);
    if (source_ == nullptr) return;
    if (previous.isValid() && current.isValid() && previous.row() != current.row() &&
        source_->DropRowIfUntouched(previous.row())) {
        // Leaving untouched row 5 for row 7 makes the target row 6 once row 5 is gone; leaving it
        // for row 2 keeps 2.
        const int row = current.row() > previous.row() ? current.row() - 1 : current.row();
        setCurrentIndex(source_->index(row, current.column()));
        return;
    }
    if (current.isValid()) source_->SetCurrentRow(current.row());
}

void DBGrid::focusOutEvent(QFocusEvent* event) {
    QTableView::focusOutEvent(event);
    // Only when the focus leaves for good: not while a cell editor of the grid takes it.
    if (source_ == nullptr || state() == QAbstractItemView::EditingState) return;
    if (currentIndex().isValid()) source_->DropRowIfUntouched(currentIndex().row());
}

}  // namespace kelvo::app
