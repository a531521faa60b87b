// Client dataset over one query of an SQLConnection: it holds the query's rows, takes new rows into
// a compact cache, and applies the pending inserts to the server in one transaction.
#pragma once

#include "db/DbError.h"
#include "db/Variant.h"
#include "db/dataset/ColumnStore.h"
#include "db/dataset/Field.h"
#include "db/dataset/FormatSettings.h"
#include "db/dataset/Params.h"
#include "db/pg/Pipeline.h"
#include "db/pg/SQLConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::db {

enum UpdateKind { ukModify, ukInsert, ukDelete };
enum ReconcileAction { raSkip, raAbort, raMerge, raCorrect, raCancel, raRefresh };

// State of a row on show.
enum class RowState : std::uint8_t {
    Unmodified,  // as the server has it: fetched by Open, or applied
    Inserted,    // posted, not applied yet: what ApplyUpdates sends
    Modified,    // an applied row changed in the cache; never sent
    New,         // a blank row added for the grid, nothing typed into it yet
};

struct DataSetEvent {
    enum Kind { Opened, Closed, RowsAppended, RowChanged, RowDeleted, RowInserted };
    Kind kind;
    int first = 0;  // row index
    int count = 0;  // RowsAppended: how many
};

class SimpleDataSet {
public:
    using ReconcileErrorEvent =
        std::function<void(SimpleDataSet& DataSet, const DbError& E, UpdateKind UpdateKind, ReconcileAction& Action)>;

    explicit SimpleDataSet(std::string name);
    ~SimpleDataSet();
    SimpleDataSet(const SimpleDataSet&) = delete;
    SimpleDataSet& operator=(const SimpleDataSet&) = delete;

    const std::string& Name() const noexcept { return name_; }

    SQLConnection* Connection = nullptr;
    std::string CommandText;
    kelvo::db::Params Params;
    int MaxBlobSize = -1;   // large values are fetched whole either way
    FormatSettings Format;  // the user's locale for text <-> number/date
    ReconcileErrorEvent OnReconcileError;
    // Called after each change of the rows; keep it cheap, it runs on every Post of a load.
    std::function<void(const DataSetEvent&)> OnChange;

    // Runs CommandText once with the bound Params, outside any transaction; no-op when open.
    void Open();
    // Discards every row and change; sends nothing; no-op when closed.
    void Close() noexcept;
    bool Active() const noexcept { return active_; }

    bool IsEmpty() const noexcept { return RecordCount() == 0; }
    int RecordCount() const noexcept { return static_cast<int>(order_.size()); }
    int FieldCount() const noexcept { return static_cast<int>(fields_.size()); }
    Field& Fields(int i) { return *fields_.at(static_cast<std::size_t>(i)); }
    const Field& Fields(int i) const { return *fields_.at(static_cast<std::size_t>(i)); }
    // First field, in field order, whose name matches without regard to case.
    Field& FieldByName(std::string_view name);
    Field* FindField(std::string_view name) noexcept;

    // Begins a new row, every field null (posting the row being filled first, if any).
    void Insert();
    // The row being filled becomes a pending insert at the end and the current row.
    void Post();
    // Drops the row being filled.
    void Cancel() noexcept;
    bool Inserting() const noexcept { return editSlot_ != kNoSlot; }

    // The current row (-1 when there is none); Field values read it when no row is being filled.
    int RecNo() const noexcept { return current_; }
    void SetRecNo(int row);

    // Sends the pending inserts in one transaction; returns the refused rows (0 or 1). Only MaxErrors 0.
    int ApplyUpdates(int MaxErrors);
    int PendingCount() const noexcept;

    // ---- for the grid ----
    int RowCount() const noexcept { return RecordCount(); }
    RowState State(int row) const;
    Variant CellValue(int row, int col) const;
    bool CellIsNull(int row, int col) const;
    std::string CellText(int row, int col) const;
    // As a typed edit: same conversions as Field::SetAsString; the row becomes Modified unless it is
    // a pending insert (a New row becomes one). Kept in the cache only.
    void SetCellText(int row, int col, std::string_view text);
    void DeleteRow(int row);
    // A blank New row at the end / in front of `row`; returns its index.
    int AppendRow();
    int InsertRow(int row);
    // Removes the row when it is still New; true when it did.
    bool DropRowIfUntouched(int row);

    // Bytes held by the cache's storage (cells, bit planes, text arena, row order).
    std::size_t MemoryUsed() const noexcept;

private:
    friend class Field;
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

    struct Column {
        explicit Column(std::size_t width) : cells(width) {}
        detail::CellColumn cells;
        detail::BitColumn assigned;  // written since the row began: listed by the insert
        detail::BitColumn present;   // holds a value (not null)
    };

    void CheckActive() const;
    std::uint32_t SlotOfRow(int row) const;
    std::uint32_t NewSlot();
    std::uint32_t ValueSlot() const noexcept;  // where Field reads: the row being filled or the current one
    void Store(std::uint32_t slot, int col, const Variant& v);
    void StoreText(std::uint32_t slot, int col, std::string_view text, bool emptyIsNull);
    Variant Load(std::uint32_t slot, int col) const;
    bool Present(std::uint32_t slot, int col) const noexcept { return columns_[col].present.Get(slot); }
    void Notify(DataSetEvent::Kind kind, int first, int count = 1) const noexcept;
    void MakeFields(const PgResult& res);
    void LoadRows(const PgResult& res);

    // The apply: the pending rows as pipelined inserts; the row of the index-th pending one.
    std::optional<Pipeline::Refusal> SendPending(Pipeline& pipeline, const std::string& table);
    std::string InsertText(const std::string& table, const std::vector<bool>& columns) const;
    int PendingRow(std::size_t index) const;

    std::string name_;
    bool active_ = false;
    std::vector<std::unique_ptr<Field>> fields_;
    std::vector<Column> columns_;
    detail::TextArena text_;
    detail::CellColumn states_{1};
    std::uint32_t slots_ = 0;           // slots used so far
    std::vector<std::uint32_t> order_;  // slot of each row on show, in order
    std::uint32_t editSlot_ = kNoSlot;
    int current_ = -1;
    int pending_ = 0;  // rows on show in state Inserted
};

}  // namespace kelvo::db
