/*
 * Caches a query's rows in column arrays and sends newly inserted rows back as insert statements.
 * Each row lives in a slot, an index into those arrays, and order_ maps visible rows to slots, so
 * inserting or deleting a row moves no cells. Open binds the parameters, runs the query, builds a
 * Field and a Column per result column and loads the cells; later edits go through Store and reads
 * through Load. A row begun by Insert stays outside order_ until Post. ApplyUpdates sends the rows
 * marked Inserted in one transaction, and pending_ counts them.
 */
#include "db/dataset/SimpleDataSet.h"

#include "db/dataset/Conversions.h"
#include "db/pg/PgWire.h"
#include "db/pg/SqlText.h"

#include <array>
#include <charconv>

namespace kelvo::db {

namespace {

// Bytes per cell, matched to the types that Store, LoadRows, Load and SendPending use for the
// field type. A change in one of these places needs the same change in the others.
std::size_t CellWidth(FieldType t) noexcept {
    switch (t) {
        case ftBoolean: return 1;
        case ftSmallint: return 2;
        case ftInteger:
        case ftDate: return 4;
        default: return 8;  // int8, float8, date+time, text reference
    }
}

// A date-time cell: the day count above, the milliseconds of the day below.
std::uint64_t PackDateTime(const DateTime& dt) noexcept {
    // Both halves go through uint32, so a negative number cannot spread its sign bits into the
    // other half. Day 1 at 5 ms is 0x0000000100000005.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(dt.date.days)) << 32) |
           static_cast<std::uint32_t>(dt.msecsOfDay);
}

DateTime UnpackDateTime(std::uint64_t packed) noexcept {
    // The cast back to int32 restores negative day counts: an upper half of 0xFFFFFFFF is day -1.
    return DateTime{Date{static_cast<std::int32_t>(packed >> 32)}, static_cast<std::int32_t>(packed & 0xFFFFFFFFu)};
}

struct PgTypeMap {
    FieldType type;
    int size;
};

PgTypeMap MapPgType(Oid oid, int typmod) noexcept {
    switch (oid) {
        case pgtype::Bool: return {ftBoolean, 0};
        case pgtype::Int2: return {ftSmallint, 0};
        case pgtype::Int4: return {ftInteger, 0};
        case pgtype::Int8: return {ftLargeint, 0};
        case pgtype::Float4:
        case pgtype::Float8:
        // A numeric shares the double cell of the float types, so it keeps a double's precision,
        // about 15 significant digits.
        case pgtype::Numeric: return {ftFloat, 0};
        case pgtype::Date: return {ftDate, 0};
        case pgtype::Timestamp:
        case pgtype::TimestampTz: return {ftDateTime, 0};
        case pgtype::Text:
        case pgtype::Name:
        case pgtype::Unknown:  // a quoted literal
        case pgtype::Json: return {ftString, 0};
        case pgtype::Varchar:
        // PostgreSQL's modifier is the declared length plus 4: varchar(20) carries 24 and gives
        // 20. Without a length it is -1, which gives 0, unlimited.
        case pgtype::Bpchar: return {ftString, typmod >= 4 ? typmod - 4 : 0};
        default: return {ftBytes, 0};  // kept in the server's binary form and sent back as such
    }
}

// The parameter type of a query parameter of this data type.
Oid ParamOid(FieldType t) noexcept {
    // Smallint is declared as int4, and a type without a case of its own, ftUnknown included, goes
    // as text.
    switch (t) {
        case ftInteger:
        case ftSmallint: return pgtype::Int4;
        case ftLargeint: return pgtype::Int8;
        case ftFloat: return pgtype::Float8;
        case ftDate: return pgtype::Date;
        case ftDateTime: return pgtype::Timestamp;
        case ftBoolean: return pgtype::Bool;
        case ftBytes: return pgtype::Bytea;
        default: return pgtype::Text;
    }
}

// A query parameter's value as the server reads it: text in the neutral format, bytes in binary.
SqlParam BindParam(const Param& p) {
    // The declared type comes from DataType, while the form of the value follows what Value holds;
    // the two are set independently. A null leaves sp.value as constructed.
    SqlParam sp;
    sp.type = ParamOid(p.DataType);
    const FormatSettings neutral;
    std::visit(Overloaded{
                   [](std::monostate) {},
                   [&](double d) {
                       char buf[32];
                       // to_chars writes the shortest text that reads back as the same double,
                       // which the 15 digits of FormatFloat would not guarantee. That text has at
                       // most 24 characters, so the buffer cannot run out.
                       sp.value = std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
                   },
                   [&](const Bytes& b) {
                       sp.value = std::string(b.begin(), b.end());
                       sp.binary = true;
                   },
                   [&](const std::string& t) {
                       // The server's text types cannot hold a NUL character, so the check comes
                       // before the value is taken over.
                       RefuseNul("'" + p.Name + "'", t);
                       sp.value = t;
                   },
                   [&](const auto&) { sp.value = AsText(p.Value, neutral); },
               },
               p.Value);
    return sp;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Params

std::string Param::AsString() const { return AsText(Value, FormatSettings{}); }

Param& Params::CreateParam(FieldType type, std::string name, ParamType paramType) {
    // A name that is already there is not refused; lookups then find the one added first.
    return items_.emplace_back(type, std::move(name), paramType);
}

Param* Params::FindParam(std::string_view name) noexcept {
    for (Param& p : items_)
        if (IEquals(p.Name, name)) return &p;
    return nullptr;
}

const Param* Params::FindParam(std::string_view name) const noexcept {
    // The cast lets both versions share one search loop, which modifies nothing.
    return const_cast<Params*>(this)->FindParam(name);
}

Param& Params::ParamByName(std::string_view name) {
    if (Param* p = FindParam(name)) return *p;
    throw DbError("Parameter '" + std::string(name) + "' not found");
}

const Param& Params::ParamByName(std::string_view name) const { return const_cast<Params*>(this)->ParamByName(name); }

// ---------------------------------------------------------------------------------------------------
// Field

bool Field::IsNull() const {
    // With no row to read, as in an empty dataset, the field reads as null instead of throwing.
    const std::uint32_t slot = owner_->ValueSlot();
    return slot == SimpleDataSet::kNoSlot || !owner_->Present(slot, index_);
}

Variant Field::Value() const {
    const std::uint32_t slot = owner_->ValueSlot();
    return slot == SimpleDataSet::kNoSlot ? Variant{} : owner_->Load(slot, index_);
}

std::string Field::AsString() const { return AsText(Value(), owner_->Format); }

void Field::SetValue(const Variant& v) {
    // Writes go to the row begun by Insert and not to the current posted row, although reads fall
    // back to that one. Posted rows are edited through SetCellText.
    if (!owner_->Inserting()) throw DbError(owner_->Name() + ": Dataset not in edit or insert mode");
    owner_->Store(owner_->editSlot_, index_, v);
}

void Field::SetAsString(std::string_view text) {
    if (!owner_->Inserting()) throw DbError(owner_->Name() + ": Dataset not in edit or insert mode");
    owner_->StoreText(owner_->editSlot_, index_, text, true);
}

// Storing a null still marks the column as assigned, so the insert sends NULL and the column's
// default on the server does not apply.
void Field::Clear() { SetValue(Variant{}); }

// ---------------------------------------------------------------------------------------------------
// SimpleDataSet: storage

SimpleDataSet::SimpleDataSet(std::string name) : name_(std::move(name)) {}
SimpleDataSet::~SimpleDataSet() = default;

void SimpleDataSet::CheckActive() const {
    if (!active_) throw DbError(name_ + ": Cannot perform this operation on a closed dataset");
}

std::uint32_t SimpleDataSet::SlotOfRow(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= order_.size()) throw DbError(name_ + ": Row index out of range");
    return order_[static_cast<std::size_t>(row)];
}

std::uint32_t SimpleDataSet::ValueSlot() const noexcept {
    if (editSlot_ != kNoSlot) return editSlot_;
    // current_ is -1 when there is no row, which must be caught before it is used as an index.
    if (current_ < 0 || static_cast<std::size_t>(current_) >= order_.size()) return kNoSlot;
    return order_[static_cast<std::size_t>(current_)];
}

std::uint32_t SimpleDataSet::NewSlot() {
    // Stops before a slot number could reach kNoSlot, which stands for the absence of a slot.
    if (slots_ == kNoSlot - 1) throw DbError(name_ + ": Too many rows");
    const std::uint32_t slot = slots_;
    // Space is reserved before slots_ is raised, so a failed allocation leaves the count as it
    // was.
    states_.Reserve(slot + 1);
    for (Column& c : columns_) {
        c.cells.Reserve(slot + 1);
        c.assigned.Reserve(slot + 1);
        c.present.Reserve(slot + 1);
        // Cancel can hand a slot back with its flags still set. Without this reset the abandoned
        // row's values would show up in the next row and be sent with it.
        c.assigned.Set(slot, false);
        c.present.Set(slot, false);
    }
    states_.Put(slot, RowState::New);
    ++slots_;
    return slot;
}

// The methods that change rows call this once order_, current_ and pending_ agree again, because
// the handler may read the dataset.
void SimpleDataSet::Notify(DataSetEvent::Kind kind, int first, int count) const noexcept {
    if (!OnChange) return;
    try {
        OnChange(DataSetEvent{kind, first, count});
    } catch (...) {
        // A view's trouble must not undo a change the cache has made.
    }
}

void SimpleDataSet::StoreText(std::uint32_t slot, int col, std::string_view text, bool emptyIsNull) {
    const Field& f = *fields_[static_cast<std::size_t>(col)];
    // Spaces typed into an integer cell become a null; in a text field they are handed on as text.
    // With emptyIsNull false, an empty text goes to the conversion like any other.
    if (emptyIsNull && f.DataType() != ftString && TrimSpaces(text).empty()) {
        Store(slot, col, Variant{});
        return;
    }
    Store(slot, col, Variant{std::string(text)});
}

void SimpleDataSet::Store(std::uint32_t slot, int col, const Variant& v) {
    const Field& f = *fields_[static_cast<std::size_t>(col)];
    Column& c = columns_[static_cast<std::size_t>(col)];
    // Convert first: a value that does not fit leaves the cell as it was.
    if (f.DataType() == ftString && !IsNull(v)) {
        // TextForField may return a view into scratch, so Add must run while scratch is alive. The
        // cell keeps just the reference that Add returns.
        std::string scratch;  // a text goes into the arena without a copy of its own on the way
        c.cells.Put(slot, text_.Add(TextForField(f.FieldName(), v, f.Size(), Format, scratch)));
        c.assigned.Set(slot, true);
        c.present.Set(slot, true);
        return;
    }
    const Variant value = ConvertForField(f.DataType(), f.Size(), f.FieldName(), v, Format);
    // The alternative held by the converted value picks the writer. For a null nothing is written:
    // old bytes may stay in the cell, and the cleared present flag hides them from Load.
    std::visit(Overloaded{
                   [](std::monostate) {},
                   [&](bool b) { c.cells.Put(slot, static_cast<std::uint8_t>(b ? 1 : 0)); },
                   [&](std::int64_t i) {
                       // Integers of every width come back from ConvertForField as int64 and are
                       // narrowed to the cell here. A value outside the field's range has already
                       // thrown there.
                       if (f.DataType() == ftSmallint)
                           c.cells.Put(slot, static_cast<std::int16_t>(i));
                       else if (f.DataType() == ftInteger)
                           c.cells.Put(slot, static_cast<std::int32_t>(i));
                       else
                           c.cells.Put(slot, i);
                   },
                   [&](double d) { c.cells.Put(slot, d); },
                   [&](const std::string& t) { c.cells.Put(slot, text_.Add(t)); },
                   [&](Date d) { c.cells.Put(slot, d.days); },
                   [&](const DateTime& dt) { c.cells.Put(slot, PackDateTime(dt)); },
                   [&](const Bytes& b) {
                       // Bytes share the arena with the texts; the field's type tells Load which
                       // of the two to rebuild.
                       c.cells.Put(slot,
                                   text_.Add(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
                   },
               },
               value);
    // A null counts as assigned too. InsertText lists the assigned columns, so an explicit null is
    // sent, while a column nobody touched is left to the server's default.
    c.assigned.Set(slot, true);
    c.present.Set(slot, !IsNull(value));
}

Variant SimpleDataSet::Load(std::uint32_t slot, int col) const {
    const Column& c = columns_[static_cast<std::size_t>(col)];
    // The flag comes first, because the cell of a null may never have been written.
    if (!c.present.Get(slot)) return {};
    // Each cell is read with the type it was written with. Integers are widened again, so callers
    // meet a single integer type.
    switch (fields_[static_cast<std::size_t>(col)]->DataType()) {
        case ftSmallint: return std::int64_t{c.cells.Get<std::int16_t>(slot)};
        case ftInteger: return std::int64_t{c.cells.Get<std::int32_t>(slot)};
        case ftLargeint: return c.cells.Get<std::int64_t>(slot);
        case ftFloat: return c.cells.Get<double>(slot);
        case ftBoolean: return c.cells.Get<std::uint8_t>(slot) != 0;
        case ftDate: return Date{c.cells.Get<std::int32_t>(slot)};
        case ftDateTime: return UnpackDateTime(c.cells.Get<std::uint64_t>(slot));
        case ftString: return std::string(text_.Get(c.cells.Get<detail::TextRef>(slot)));
        default: {
            const std::string_view s = text_.Get(c.cells.Get<detail::TextRef>(slot));
            return Bytes(s.begin(), s.end());
        }
    }
}

std::size_t SimpleDataSet::MemoryUsed() const noexcept {
    // Capacity counts rather than size, since reserved space is occupied as well. The Field
    // objects and the Column objects themselves are left out.
    std::size_t n = states_.Bytes() + text_.Bytes() + order_.capacity() * sizeof(std::uint32_t);
    for (const Column& c : columns_) n += c.cells.Bytes() + c.assigned.Bytes() + c.present.Bytes();
    return n;
}

// ---------------------------------------------------------------------------------------------------
// Open / Close

void SimpleDataSet::MakeFields(const PgResult& res) {
    // fields_ and columns_ grow in step and share the result's column index. Each Field keeps a
    // pointer to this dataset, which must therefore stay at its address, and the server's type id,
    // which PlanOf needs for the insert.
    for (int i = 0; i < res.Columns(); ++i) {
        const PgTypeMap t = MapPgType(res.ColumnType(i), res.ColumnTypeMod(i));
        fields_.push_back(
            std::make_unique<Field>(*this, i, std::string(res.ColumnName(i)), t.type, t.size, res.ColumnType(i)));
        columns_.emplace_back(CellWidth(t.type));
    }
}

void SimpleDataSet::LoadRows(const PgResult& res) {
    using namespace pgwire;
    const int rows = res.Rows();
    order_.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        const std::uint32_t slot = NewSlot();
        for (int i = 0; i < res.Columns(); ++i) {
            Column& c = columns_[static_cast<std::size_t>(i)];
            // A loaded row counts as assigned in each column, nulls included. For a null, present
            // stays false as NewSlot left it.
            c.assigned.Set(slot, true);
            if (res.IsNull(r, i)) continue;
            const std::string_view v = res.Text(r, i);  // binary form
            const char* p = v.data();
            const Oid oid = res.ColumnType(i);
            switch (fields_[static_cast<std::size_t>(i)]->DataType()) {
                case ftBoolean: c.cells.Put(slot, static_cast<std::uint8_t>(!v.empty() && p[0] != 0)); break;
                case ftSmallint: c.cells.Put(slot, ReadBE<std::int16_t>(p)); break;
                case ftInteger: c.cells.Put(slot, ReadBE<std::int32_t>(p)); break;
                case ftLargeint: c.cells.Put(slot, ReadBE<std::int64_t>(p)); break;
                case ftFloat:
                    // Three server types share the double cell, so the type id decides how the
                    // bytes are read: 4 for float4, a variable length for numeric, 8 for float8.
                    c.cells.Put(slot, oid == pgtype::Float4    ? static_cast<double>(ReadBE<float>(p))
                                      : oid == pgtype::Numeric ? DecodeNumeric(v)
                                                               : ReadBE<double>(p));
                    break;
                case ftDate: c.cells.Put(slot, DecodeDate(ReadBE<std::int32_t>(p)).days); break;
                case ftDateTime: c.cells.Put(slot, PackDateTime(DecodeTimestamp(ReadBE<std::int64_t>(p)))); break;
                // Texts and types without a mapping are copied into the arena, because v points
                // into the result, which does not outlive Open.
                default: c.cells.Put(slot, text_.Add(v)); break;
            }
            c.present.Set(slot, true);
        }
        // Replaces the New set by NewSlot, so that SendPending passes over the row and
        // DropRowIfUntouched keeps it.
        states_.Put(slot, RowState::Unmodified);
        order_.push_back(slot);
    }
}

void SimpleDataSet::Open() {
    // An open dataset is not read again; new parameter values affect the rows after Close and
    // another Open.
    if (active_) return;
    if (Connection == nullptr) throw DbError(name_ + ": Missing SQLConnection");
    if (TrimSpaces(CommandText).empty()) throw DbError(name_ + ": Missing CommandText");
    const PositionalSql sql = ToPositional(CommandText);
    std::vector<SqlParam> bound;
    bound.reserve(sql.names.size());
    // Values are bound in the order of sql.names, which belongs to the rewritten text. A name
    // without a Param throws here, before the query runs.
    for (const std::string& n : sql.names) bound.push_back(BindParam(Params.ParamByName(n)));
    PgResult res = Connection->Execute(sql.text, bound, /*binaryResult=*/true);
    try {
        MakeFields(res);
        LoadRows(res);
    } catch (...) {
        // Fields and rows may be half built at this point. active_ is still false, so Close clears
        // them without sending a Closed event.
        Close();
        throw;
    }
    active_ = true;
    current_ = order_.empty() ? -1 : 0;
    Notify(DataSetEvent::Opened, 0, 0);
}

void SimpleDataSet::Close() noexcept {
    // Pending rows are dropped without being sent, and Field pointers handed out earlier are
    // invalid afterwards. The old flag is kept so that closing twice notifies once.
    const bool was = active_;
    active_ = false;
    fields_.clear();
    columns_.clear();
    text_.Clear();
    states_.Clear();
    slots_ = 0;
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<std::uint32_t>().swap(order_);
    editSlot_ = kNoSlot;
    current_ = -1;
    pending_ = 0;
    if (was) Notify(DataSetEvent::Closed, 0, 0);
}

Field* SimpleDataSet::FindField(std::string_view name) noexcept {
    // When a join returns two columns of the same name, the first one is found. The pointer holds
    // until Close.
    for (const auto& f : fields_)
        if (IEquals(f->FieldName(), name)) return f.get();
    return nullptr;
}

Field& SimpleDataSet::FieldByName(std::string_view name) {
    if (Field* f = FindField(name)) return *f;
    throw DbError(name_ + ": Field '" + std::string(name) + "' not found");
}

// ---------------------------------------------------------------------------------------------------
// Rows

void SimpleDataSet::Insert() {
    CheckActive();
    // A row still being filled is posted, not lost. The new one stays out of order_, so row
    // numbers do not change before Post.
    if (Inserting()) Post();
    editSlot_ = NewSlot();
}

void SimpleDataSet::Post() {
    if (!Inserting()) throw DbError(name_ + ": Dataset not in edit or insert mode");
    // The row counts as pending even if no column was set; InsertText then falls back to default
    // values.
    states_.Put(editSlot_, RowState::Inserted);
    order_.push_back(editSlot_);
    editSlot_ = kNoSlot;
    ++pending_;
    current_ = static_cast<int>(order_.size()) - 1;
    Notify(DataSetEvent::RowsAppended, current_, 1);
}

void SimpleDataSet::Cancel() noexcept {
    if (!Inserting()) return;
    // InsertRow may have taken a later slot in the meantime. With edit slot 5 and slots_ = 7,
    // lowering the count would hand out slot 6 while a row still uses it, so slot 5 is left unused
    // instead.
    if (editSlot_ + 1 == slots_) --slots_;  // the slot is reused by the next row
    editSlot_ = kNoSlot;
}

void SimpleDataSet::SetRecNo(int row) {
    // Called for its range check, which throws before current_ changes.
    SlotOfRow(row);
    current_ = row;
}

int SimpleDataSet::PendingCount() const noexcept { return pending_; }

RowState SimpleDataSet::State(int row) const { return states_.Get<RowState>(SlotOfRow(row)); }

Variant SimpleDataSet::CellValue(int row, int col) const {
    const std::uint32_t slot = SlotOfRow(row);
    if (col < 0 || col >= FieldCount()) throw DbError(name_ + ": Field index out of range");
    return Load(slot, col);
}

bool SimpleDataSet::CellIsNull(int row, int col) const {
    const std::uint32_t slot = SlotOfRow(row);
    if (col < 0 || col >= FieldCount()) throw DbError(name_ + ": Field index out of range");
    return !Present(slot, col);
}

std::string SimpleDataSet::CellText(int row, int col) const { return AsText(CellValue(row, col), Format); }

void SimpleDataSet::SetCellText(int row, int col, std::string_view text) {
    const std::uint32_t slot = SlotOfRow(row);
    if (col < 0 || col >= FieldCount()) throw DbError(name_ + ": Field index out of range");
    // A text the field cannot take throws here, so state, count and event are left alone.
    StoreText(slot, col, text, true);
    const auto st = states_.Get<RowState>(slot);
    // A row from InsertRow becomes pending with its first edit, and once only, since later edits
    // find it Inserted. pending_ counts Inserted rows alone, so a row turned Modified does not
    // raise it.
    if (st == RowState::New) {
        states_.Put(slot, RowState::Inserted);
        ++pending_;
    } else if (st == RowState::Unmodified) {
        states_.Put(slot, RowState::Modified);
    }
    Notify(DataSetEvent::RowChanged, row, 1);
}

void SimpleDataSet::DeleteRow(int row) {
    const std::uint32_t slot = SlotOfRow(row);
    // An unsent row leaves the count together with order_; SendPending relies on the two matching.
    // The slot itself is not reused.
    if (states_.Get<RowState>(slot) == RowState::Inserted) --pending_;
    order_.erase(order_.begin() + row);
    // With three rows and the last one current, deleting it moves current_ from 2 to 1; deleting
    // the sole row gives -1.
    if (current_ >= static_cast<int>(order_.size())) current_ = static_cast<int>(order_.size()) - 1;
    Notify(DataSetEvent::RowDeleted, row, 1);
}

int SimpleDataSet::InsertRow(int row) {
    // A closed dataset has no rows, so row 0 would pass the range check below.
    CheckActive();
    if (row < 0 || static_cast<std::size_t>(row) > order_.size()) throw DbError(name_ + ": Row index out of range");
    // The row stays New, and so is not sent, until SetCellText touches it.
    const std::uint32_t slot = NewSlot();
    const bool atEnd = static_cast<std::size_t>(row) == order_.size();
    order_.insert(order_.begin() + row, slot);
    current_ = row;
    Notify(atEnd ? DataSetEvent::RowsAppended : DataSetEvent::RowInserted, row, 1);
    return row;
}

int SimpleDataSet::AppendRow() { return InsertRow(RecordCount()); }

bool SimpleDataSet::DropRowIfUntouched(int row) {
    // An edit that merely clears a cell also ends the New state, so such a row is kept.
    if (State(row) != RowState::New) return false;
    DeleteRow(row);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Apply

int SimpleDataSet::ApplyUpdates(int MaxErrors) {
    CheckActive();
    if (MaxErrors != 0) throw DbError(name_ + ": ApplyUpdates supports MaxErrors 0 only");
    if (Inserting()) Post();
    // Returns before the connection and the table are looked up, so a dataset with nothing to send
    // needs neither.
    if (pending_ == 0) return 0;
    if (Connection == nullptr) throw DbError(name_ + ": Missing SQLConnection");
    const std::string table = TableOfSelect(CommandText);
    if (table.empty()) throw DbError(name_ + ": Unable to find the table to update in the command text");

    Pipeline pipeline(*Connection);
    // One transaction covers the batch: a single refused row rolls back the others too.
    pipeline.Begin();
    std::optional<Pipeline::Refusal> refusal;
    try {
        refusal = SendPending(pipeline, table);
    } catch (const DbError& e) {
        // The rows stay pending; a live session must not keep the transaction open.
        if (!e.ConnectionBroken() && pipeline.SessionUsable()) {
            // An error from the rollback is dropped, so the caller gets the one that caused it.
            try {
                pipeline.Rollback();
            } catch (const DbError&) {
            }
        }
        throw;
    }
    if (!refusal) {
        // States change after Commit has returned. If it throws, the rows are still Inserted and
        // remain pending.
        pipeline.Commit();
        for (std::uint32_t slot : order_)
            if (states_.Get<RowState>(slot) == RowState::Inserted) states_.Put(slot, RowState::Unmodified);
        pending_ = 0;
        return 0;
    }
    pipeline.Rollback();
    if (OnReconcileError) {
        // The handler reads the refused row through the fields.
        const int saved = current_;
        // refusal->index counts pending rows, not visible ones, hence the translation. An open
        // edit row was posted above, so ValueSlot follows current_ and the fields read the refused
        // row.
        current_ = PendingRow(refusal->index);
        ReconcileAction action = raAbort;
        try {
            OnReconcileError(*this, refusal->error, ukInsert, action);
        } catch (...) {
            current_ = saved;
            throw;
        }
        // The former row becomes current again, even if the handler called SetRecNo.
        current_ = saved;
    }
    return 1;
}

int SimpleDataSet::PendingRow(std::size_t index) const {
    // The && lets index count down on Inserted rows alone. With the states Unmodified, Inserted,
    // New, Inserted, index 1 gives row 3; the order is the one bindRow sends in.
    for (std::size_t row = 0; row < order_.size(); ++row)
        if (states_.Get<RowState>(order_[row]) == RowState::Inserted && index-- == 0) return static_cast<int>(row);
    return -1;
}

namespace {

// How each column's values travel: its parameter type and format.
struct ParamPlan {
    Oid oid;
    int format;  // 1 binary, 0 text
};

ParamPlan PlanOf(const Field& f) {
    switch (f.DataType()) {
        // A quoted literal in the select has no concrete type, so its values are declared as text.
        // Other text columns keep the type the server reported.
        case ftString: return {f.TypeOid() == pgtype::Unknown ? pgtype::Text : f.TypeOid(), 0};
        // A numeric is sent as decimal text made by NumericText, while float4 and float8 travel as
        // their binary bits.
        case ftFloat: return {f.TypeOid(), f.TypeOid() == pgtype::Numeric ? 0 : 1};
        default: return {f.TypeOid(), 1};
    }
}

}  // namespace

std::optional<Pipeline::Refusal> SimpleDataSet::SendPending(Pipeline& pipeline, const std::string& table) {
    using namespace pgwire;
    const std::size_t ncols = fields_.size();
    std::vector<ParamPlan> plans;
    plans.reserve(ncols);
    for (const auto& f : fields_) plans.push_back(PlanOf(*f));

    // The statement text depends only on which columns the row sets; rows of one file share it.
    std::vector<bool> lastMask, mask(ncols);
    std::string sql;
    // These buffers are allocated once and refilled for each row, so the pointers placed in st
    // hold until the next call of bindRow.
    std::vector<Oid> types(ncols);
    std::vector<const char*> values(ncols);
    std::vector<int> lengths(ncols), formats(ncols);
    std::vector<std::array<char, 32>> scratch(ncols);
    std::size_t row = 0;  // where the search for the next pending row starts

    auto bindRow = [&](std::size_t /*index*/, Pipeline::Statement& st) {
        while (states_.Get<RowState>(order_[row]) != RowState::Inserted) ++row;
        // Moving past the row just taken makes the next search continue behind it, so the batch
        // walks order_ once.
        const std::uint32_t slot = order_[row++];
        for (std::size_t i = 0; i < ncols; ++i) mask[i] = columns_[i].assigned.Get(slot);
        // lastMask starts empty, so the first row builds the text; a thousand rows that set the
        // same columns then share it.
        if (mask != lastMask) {
            sql = InsertText(table, mask);
            lastMask = mask;
        }
        // n numbers the parameters and i the columns. With the first and third of three columns
        // set, the third has i = 2 but n = 1 and is $2 in the text.
        int n = 0;
        for (std::size_t i = 0; i < ncols; ++i) {
            if (!mask[i]) continue;
            const Column& col = columns_[i];
            types[n] = plans[i].oid;
            formats[n] = plans[i].format;
            lengths[n] = 0;
            if (!col.present.Get(slot)) {
                // libpq takes a null pointer as SQL NULL; the declared type and format are still
                // filled in.
                values[n++] = nullptr;
                continue;
            }
            char* buf = scratch[n].data();
            int len = 0;
            switch (fields_[i]->DataType()) {
                case ftBoolean: buf[0] = col.cells.Get<std::uint8_t>(slot) ? 1 : 0, len = 1; break;
                case ftSmallint: WriteBE(buf, col.cells.Get<std::int16_t>(slot)), len = 2; break;
                case ftInteger: WriteBE(buf, col.cells.Get<std::int32_t>(slot)), len = 4; break;
                case ftLargeint: WriteBE(buf, col.cells.Get<std::int64_t>(slot)), len = 8; break;
                case ftDate: WriteBE(buf, EncodeDate(Date{col.cells.Get<std::int32_t>(slot)})), len = 4; break;
                case ftDateTime:
                    WriteBE(buf, EncodeTimestamp(UnpackDateTime(col.cells.Get<std::uint64_t>(slot)))), len = 8;
                    break;
                case ftFloat: {
                    const double d = col.cells.Get<double>(slot);
                    // A float4 column needs its 4-byte form, so the double is narrowed back. For
                    // numeric len stays 0, because libpq ignores the length of a text-format
                    // value.
                    if (plans[i].oid == pgtype::Float4)
                        WriteBE(buf, static_cast<float>(d)), len = 4;
                    else if (plans[i].format == 1)
                        WriteBE(buf, d), len = 8;  // the IEEE bits as they are
                    else
                        NumericText(d, buf);
                    break;
                }
                default: {
                    // The text is passed without a copy, so text_ must stay unchanged until the
                    // row has been sent. The continue below goes on with the next column and skips
                    // the lines after the switch, which would point the value at buf.
                    const std::string_view s = text_.Get(col.cells.Get<detail::TextRef>(slot));
                    values[n] = s.data();  // NUL-terminated in the arena
                    lengths[n] = static_cast<int>(s.size());
                    ++n;
                    continue;
                }
            }
            values[n] = buf;
            lengths[n] = len;
            ++n;
        }
        st.text = &sql;
        st.count = n;
        st.types = types.data();
        st.values = values.data();
        st.lengths = lengths.data();
        st.formats = formats.data();
    };
    // The search in bindRow has no end check of its own, so pending_ must equal the number of
    // Inserted rows in order_.
    return pipeline.SendEach(static_cast<std::size_t>(pending_), bindRow);
}

std::string SimpleDataSet::InsertText(const std::string& table, const std::vector<bool>& mask) const {
    std::string sql = "insert into " + table + " (";
    std::string vals;
    int n = 0;
    // Placeholders are numbered by the columns listed, not by their index: fields a, b, c with b
    // unset give "(a, c) values ($1, $2)", the names quoted. SendPending fills its arrays in the
    // same order.
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (!mask[i]) continue;
        if (n > 0) sql += ", ", vals += ", ";
        AppendQuotedIdentifier(sql, fields_[i]->FieldName());
        vals += "$" + std::to_string(++n);
    }
    // SQL does not allow an empty column list, so a row without assigned columns takes this form.
    if (n == 0) return "insert into " + table + " default values";
    return sql + ") values (" + vals + ")";
}

}  // namespace kelvo::db
