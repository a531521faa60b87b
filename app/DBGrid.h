// The data-aware grid: titles, an indicator column, editing that stays in the cache,
// deleting after a confirmation, and a new row dropped when it is left untouched.
#pragma once

#include <QTableView>

namespace kelvo::app {

class DataSource;

class DBGrid : public QTableView {
    Q_OBJECT
public:
    explicit DBGrid(QWidget* parent = nullptr);
    void SetDataSource(DataSource* source);
    DataSource* Source() const noexcept { return source_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void SizeColumns();
    DataSource* source_ = nullptr;
};

}  // namespace kelvo::app
