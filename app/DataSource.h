// Binds a grid to a dataset: a table model over the dataset's rows and fields.
#pragma once

#include "db/dataset/SimpleDataSet.h"

#include <QAbstractTableModel>

namespace kelvo::app {

class DataSource final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit DataSource(QObject* parent = nullptr);
    ~DataSource() override;

    void SetDataSet(db::SimpleDataSet* dataSet);
    db::SimpleDataSet* DataSet() const noexcept { return dataSet_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // Row operations of the grid; they go into the cache only.
    void DeleteRow(int row);
    int AppendRow();
    int InsertRow(int row);
    bool DropRowIfUntouched(int row);
    bool IsNewRow(int row) const;
    void SetCurrentRow(int row);

private:
    QVariant Header(int section, Qt::Orientation orientation) const;
    void OnDataSetChange(const db::DataSetEvent& e) noexcept;
    Q_INVOKABLE void Refresh();

    db::SimpleDataSet* dataSet_ = nullptr;
    int rows_ = 0;
    int columns_ = 0;
    int current_ = -1;
    bool refreshQueued_ = false;
    bool ownChange_ = false;
};

}  // namespace kelvo::app
