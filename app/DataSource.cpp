/*
 * Answers Qt's questions about rows, columns and the current-row mark from counters copied from
 * the dataset, and reads cell texts from the dataset on demand. Changes come from two sides: the
 * grid's edits and row operations, and the dataset's OnChange notices, which end in dataChanged or
 * Refresh. While ownChange_ is set, notices are ignored and further edits or row operations are
 * refused. The counters must agree with what the views were told, so a failed row operation ends
 * in Refresh.
 */
#include "DataSource.h"

#include "HandlerGuard.h"

namespace kelvo::app {

namespace {
// Marks a change the model makes itself: the dataset's own notice of it is not needed, and the view's
// reactions to it (the current row moving) must not start another change in the middle.
class OwnChange {
public:
    explicit OwnChange(bool& flag) noexcept : flag_(flag) { flag_ = true; }
    // Runs also when the dataset throws. It sets false rather than an earlier value, so guards
    // must not nest; their users test the flag first.
    ~OwnChange() { flag_ = false; }
    OwnChange(const OwnChange&) = delete;
    OwnChange& operator=(const OwnChange&) = delete;

private:
    bool& flag_;
};
}  // namespace

DataSource::DataSource(QObject* parent) : QAbstractTableModel(parent) {}

DataSource::~DataSource() {
    // The callback holds this model's address, so it is taken off before the model goes; the
    // dataset must still be alive at this point.
    if (dataSet_ != nullptr) dataSet_->OnChange = nullptr;
}

void DataSource::SetDataSet(db::SimpleDataSet* dataSet) {
    if (dataSet_ != nullptr) dataSet_->OnChange = nullptr;
    dataSet_ = dataSet;
    if (dataSet_ != nullptr) dataSet_->OnChange = [this](const db::DataSetEvent& e) { OnDataSetChange(e); };
    Refresh();
}

void DataSource::OnDataSetChange(const db::DataSetEvent& e) noexcept {
    if (ownChange_) return;
    switch (e.kind) {
        case db::DataSetEvent::RowChanged:
            // rows_ can lag behind the dataset while a refresh is queued; a row beyond it was
            // never announced to the views and is skipped.
            if (e.first >= 0 && e.first < rows_) Q_EMIT dataChanged(index(e.first, 0), index(e.first, columns_ - 1));
            break;
        case db::DataSetEvent::Opened:
        case db::DataSetEvent::Closed: Refresh(); break;
        default:
            // A load posts row after row without handling window messages: show them all at once later.
            if (!refreshQueued_) {
                // A thousand rows loaded in one go thus post one Refresh, which clears the flag.
                refreshQueued_ = true;
                QMetaObject::invokeMethod(this, "Refresh", Qt::QueuedConnection);
            }
            break;
    }
}

void DataSource::Refresh() {
    refreshQueued_ = false;
    beginResetModel();
    // The counters change between the two reset calls; a closed or absent dataset gives 0 rows, 0
    // columns and -1 for no current row.
    const bool open = dataSet_ != nullptr && dataSet_->Active();
    rows_ = open ? dataSet_->RowCount() : 0;
    columns_ = open ? dataSet_->FieldCount() : 0;
    current_ = open ? dataSet_->RecNo() : -1;
    endResetModel();
}

int DataSource::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }
int DataSource::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns_; }

QVariant DataSource::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_ || index.column() >= columns_) return {};
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    try {
        return QString::fromStdString(dataSet_->CellText(index.row(), index.column()));
    } catch (...) {
        return {};  // the view asks from inside Qt: nothing may unwind there
    }
}

QVariant DataSource::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    try {
        return Header(section, orientation);
    } catch (...) {
        return {};  // asked from inside Qt: nothing may unwind there
    }
}

QVariant DataSource::Header(int section, Qt::Orientation orientation) const {
    if (orientation == Qt::Horizontal) {
        if (section < 0 || section >= columns_) return {};
        return QString::fromStdString(dataSet_->Fields(section).FieldName());
    }
    // The indicator column: the current row, and a new row not posted yet.
    if (section < 0 || section >= rows_) return {};
    // Tested first, so a new row that is also current shows the star.
    if (IsNewRow(section)) return QStringLiteral("*");
    if (section == current_) return QString(QChar(0x25B6));
    return QString();
}

Qt::ItemFlags DataSource::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

bool DataSource::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !index.isValid() || index.row() >= rows_) return false;
    if (ownChange_) return false;
    bool ok = false;
    Handle([&] {
        // The guard ends with the lambda, so the flag is clear again when the signals below go
        // out.
        OwnChange change(ownChange_);
        dataSet_->SetCellText(index.row(), index.column(), value.toString().toStdString());
        ok = true;
    });
    if (ok) {
        Q_EMIT dataChanged(this->index(index.row(), 0), this->index(index.row(), columns_ - 1));
        Q_EMIT headerDataChanged(Qt::Vertical, index.row(), index.row());
    }
    return ok;
}

void DataSource::DeleteRow(int row) {
    if (ownChange_ || row < 0 || row >= rows_) return;
    OwnChange change(ownChange_);
    beginRemoveRows({}, row, row);
    try {
        dataSet_->DeleteRow(row);
    } catch (...) {
        // Qt needs the end call for every begin call, even here; the reset then brings the views
        // back to the real rows.
        endRemoveRows();
        Refresh();
        throw;
    }
    --rows_;
    // With 5 rows and current_ at 4, a deletion leaves rows_ 4 and current_ 3; deleting the only
    // row gives -1.
    if (current_ >= rows_) current_ = rows_ - 1;
    endRemoveRows();
}

int DataSource::AppendRow() { return InsertRow(rows_); }

int DataSource::InsertRow(int row) {
    if (ownChange_ || dataSet_ == nullptr || !dataSet_->Active()) return -1;
    OwnChange change(ownChange_);
    row = std::clamp(row, 0, rows_);
    beginInsertRows({}, row, row);
    int at = -1;
    try {
        // With 5 rows, a requested row 9 was clamped to 5 and is appended, while row 2 goes to
        // InsertRow.
        at = row == rows_ ? dataSet_->AppendRow() : dataSet_->InsertRow(row);
    } catch (...) {
        endInsertRows();
        Refresh();
        throw;
    }
    ++rows_;
    endInsertRows();
    return at;
}

bool DataSource::DropRowIfUntouched(int row) {
    if (ownChange_ || !IsNewRow(row)) return false;
    OwnChange change(ownChange_);
    // Qt wants the removal announced before the dataset decides; after a refusal rows_ stays as it
    // was and Refresh resets the views.
    beginRemoveRows({}, row, row);
    const bool dropped = dataSet_->DropRowIfUntouched(row);
    if (dropped) --rows_;
    endRemoveRows();
    if (!dropped) Refresh();
    return dropped;
}

bool DataSource::IsNewRow(int row) const {
    // The dataset's own count is asked too, since rows_ may be stale until a queued Refresh and
    // State must not be asked past the end.
    if (dataSet_ == nullptr || row < 0 || row >= rows_ || row >= dataSet_->RowCount()) return false;
    return dataSet_->State(row) == db::RowState::New;
}

void DataSource::SetCurrentRow(int row) {
    if (row == current_ || row < 0 || row >= rows_) return;
    const int previous = current_;
    current_ = row;
    if (dataSet_ != nullptr) dataSet_->SetRecNo(row);
    if (previous >= 0 && previous < rows_) Q_EMIT headerDataChanged(Qt::Vertical, previous, previous);
    Q_EMIT headerDataChanged(Qt::Vertical, row, row);
}

}  // namespace kelvo::app
