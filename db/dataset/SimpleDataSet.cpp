#include "db/dataset/SimpleDataSet.h"

#include "db/pg/SqlText.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

namespace kelvo::db {

namespace {

constexpr std::int32_t kPgEpochDays = 10957;  // 2000-01-01 as days since 1970-01-01
constexpr std::int64_t kUsecPerDay = 86'400'000'000LL;

std::string_view TrimBlanks(std::string_view s) noexcept {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The first n characters (UTF-8 code points) of s; n 0 is no limit.
std::string_view CutChars(std::string_view s, int n) noexcept {
    if (n <= 0 || s.size() <= static_cast<std::size_t>(n)) return s;
    int chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
    }
    return s;
}

std::size_t CellWidth(FieldType t) noexcept {
    switch (t) {
        case ftBoolean: return 1;
        case ftSmallint: return 2;
        case ftInteger:
        case ftDate: return 4;
        default: return 8;  // int8, float8, date+time, text reference
    }
}

struct PgTypeMap {
    FieldType type;
    int size;
};

PgTypeMap MapPgType(Oid oid, int typmod) noexcept {
    switch (oid) {
        case pgtype::Bool: return {ftBoolean, 0};
        case 21: return {ftSmallint, 0};
        case pgtype::Int4: return {ftInteger, 0};
        case pgtype::Int8: return {ftLargeint, 0};
        case 700:
        case pgtype::Float8:
        case 1700: return {ftFloat, 0};
        case pgtype::Date: return {ftDate, 0};
        case 1114:
        case 1184: return {ftDateTime, 0};
        case pgtype::Text:
        case 19:   // name
        case 705:  // unknown (a quoted literal)
        case 114:  // json
            return {ftString, 0};
        case pgtype::Varchar:
        case 1042:  // bpchar
            return {ftString, typmod >= 4 ? typmod - 4 : 0};
        default: return {ftBytes, 0};  // kept in the server's binary form and sent back as such
    }
}

template <class T>
T ReadBE(const char* p) noexcept {
    using U =
        std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>, T>>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) u = static_cast<U>((u << 8) | static_cast<unsigned char>(p[i]));
    return std::bit_cast<T>(u);
}

template <class T>
void WriteBE(char* p, T v) noexcept {
    using U =
        std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>, T>>;
    U u = std::bit_cast<U>(v);
    for (std::size_t i = sizeof(U); i-- > 0;) {
        p[i] = static_cast<char>(u & 0xFF);
        u = static_cast<U>(u >> 8);
    }
}

// numeric's binary form: digit count, weight, sign, scale, then base-10000 digits.
double NumericToDouble(const char* p, std::size_t len) {
    if (len < 8) return std::numeric_limits<double>::quiet_NaN();
    const int ndigits = ReadBE<std::int16_t>(p);
    const int weight = ReadBE<std::int16_t>(p + 2);
    const auto sign = static_cast<std::uint16_t>(ReadBE<std::int16_t>(p + 4));
    if (sign == 0xC000 || len < 8 + 2 * static_cast<std::size_t>(ndigits))
        return std::numeric_limits<double>::quiet_NaN();
    if (sign == 0xD000) return std::numeric_limits<double>::infinity();
    if (sign == 0xF000) return -std::numeric_limits<double>::infinity();
    std::string text = sign == 0x4000 ? "-" : "";
    for (int i = 0; i < ndigits; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, i == 0 ? "%d" : "%04d",
                      ReadBE<std::int16_t>(p + 8 + 2 * static_cast<std::size_t>(i)));
        text += buf;
    }
    if (ndigits == 0) text += "0";
    text += "e" + std::to_string(4 * (weight - ndigits + 1));
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

DbError InvalidValue(const Field& f) { return DbError("Invalid value for field '" + f.FieldName() + "'"); }
DbError RangeError() { return DbError("Range check error"); }

std::int64_t ToInteger(const Field& f, const Variant& v, std::int64_t lo, std::int64_t hi, const FormatSettings& fs) {
    auto fromDouble = [&](double d) -> std::int64_t {
        if (std::isnan(d)) throw InvalidValue(f);
        const double r = std::nearbyint(d);  // to nearest, ties to even: 2.5 -> 2, 3.5 -> 4
        if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi))) throw RangeError();
        // hi of int64 is not a double; the cast stays in range since r <= 2^63 only when hi < 2^63.
        if (r >= 9223372036854775807.0) throw RangeError();
        return static_cast<std::int64_t>(r);
    };
    switch (v.index()) {
        case 1: return std::get<bool>(v) ? 1 : 0;
        case 2: {
            const std::int64_t i = std::get<std::int64_t>(v);
            if (i < lo || i > hi) throw RangeError();
            return i;
        }
        case 3: return fromDouble(std::get<double>(v));
        case 4: {
            const std::string_view s = TrimBlanks(std::get<std::string>(v));
            // Whole numbers are read exactly, so a 64-bit value keeps every digit.
            std::string_view t = s;
            if (!t.empty() && t.front() == '+') t.remove_prefix(1);
            const std::size_t signLen = !t.empty() && t.front() == '-' && s.front() != '+' ? 1 : 0;
            if (t.size() > signLen && std::all_of(t.begin() + static_cast<std::ptrdiff_t>(signLen), t.end(),
                                                  [](char ch) { return ch >= '0' && ch <= '9'; })) {
                std::int64_t i = 0;
                const auto r = std::from_chars(t.data(), t.data() + t.size(), i);
                if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && (i < lo || i > hi)))
                    throw RangeError();
                if (r.ec == std::errc()) return i;
            }
            double d = 0;
            if (!ParseFloat(s, fs, d)) throw InvalidValue(f);
            return fromDouble(d);
        }
        default: throw InvalidValue(f);
    }
}

double ToFloat(const Field& f, const Variant& v, const FormatSettings& fs) {
    switch (v.index()) {
        case 1: return std::get<bool>(v) ? 1.0 : 0.0;
        case 2: return static_cast<double>(std::get<std::int64_t>(v));
        case 3: return std::get<double>(v);
        case 4: {
            double d = 0;
            if (!ParseFloat(std::get<std::string>(v), fs, d)) throw InvalidValue(f);
            return d;
        }
        default: throw InvalidValue(f);
    }
}

DateTime ToDateTime(const Field& f, const Variant& v, const FormatSettings& fs) {
    switch (v.index()) {
        case 5: return DateTime{std::get<Date>(v), 0};
        case 6: return std::get<DateTime>(v);
        case 4: {
            DateTime dt;
            if (!ParseDateTime(std::get<std::string>(v), fs, dt)) throw InvalidValue(f);
            return dt;
        }
        default: throw InvalidValue(f);
    }
}

bool ToBool(const Field& f, const Variant& v) {
    switch (v.index()) {
        case 1: return std::get<bool>(v);
        case 2: return std::get<std::int64_t>(v) != 0;
        case 3: return std::get<double>(v) != 0.0;
        case 4: {
            const std::string_view s = TrimBlanks(std::get<std::string>(v));
            if (IEquals(s, "true") || IEquals(s, "t") || s == "1") return true;
            if (IEquals(s, "false") || IEquals(s, "f") || s == "0") return false;
            throw InvalidValue(f);
        }
        default: throw InvalidValue(f);
    }
}

// A value as text: numbers and dates in the user's locale.
std::string AsText(const Variant& v, const FormatSettings& fs) {
    switch (v.index()) {
        case 0: return {};
        case 1: return std::get<bool>(v) ? "True" : "False";
        case 2: return std::to_string(std::get<std::int64_t>(v));
        case 3: return FormatFloat(std::get<double>(v), fs);
        case 4: return std::get<std::string>(v);
        case 5: return FormatDate(std::get<Date>(v), fs);
        case 6: return FormatDateTime(std::get<DateTime>(v), fs);
        default: {
            const Bytes& b = std::get<Bytes>(v);
            return std::string(b.begin(), b.end());
        }
    }
}

// Words an unquoted column name may not be.
bool IsReservedWord(std::string_view w) noexcept {
    static constexpr std::string_view kWords[] = {"all",          "analyse",
                                                  "analyze",      "and",
                                                  "any",          "array",
                                                  "as",           "asc",
                                                  "asymmetric",   "both",
                                                  "case",         "cast",
                                                  "check",        "collate",
                                                  "column",       "constraint",
                                                  "create",       "current_catalog",
                                                  "current_date", "current_role",
                                                  "current_time", "current_timestamp",
                                                  "current_user", "default",
                                                  "deferrable",   "desc",
                                                  "distinct",     "do",
                                                  "else",         "end",
                                                  "except",       "false",
                                                  "fetch",        "for",
                                                  "foreign",      "from",
                                                  "grant",        "group",
                                                  "having",       "in",
                                                  "initially",    "intersect",
                                                  "into",         "lateral",
                                                  "leading",      "limit",
                                                  "localtime",    "localtimestamp",
                                                  "not",          "null",
                                                  "offset",       "on",
                                                  "only",         "or",
                                                  "order",        "placing",
                                                  "primary",      "references",
                                                  "returning",    "select",
                                                  "session_user", "some",
                                                  "symmetric",    "system_user",
                                                  "table",        "then",
                                                  "to",           "trailing",
                                                  "true",         "union",
                                                  "unique",       "user",
                                                  "using",        "variadic",
                                                  "when",         "where",
                                                  "window",       "with"};
    return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

void AppendIdentifier(std::string& out, std::string_view name) {
    bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9') && !IsReservedWord(name);
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
    if (plain) {
        out.append(name);
        return;
    }
    out.push_back('"');
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Params

std::string Param::AsString() const { return AsText(Value, FormatSettings{}); }

Param& Params::CreateParam(FieldType type, std::string name, ParamType paramType) {
    return items_.emplace_back(type, std::move(name), paramType);
}

Param* Params::FindParam(std::string_view name) noexcept {
    for (Param& p : items_)
        if (IEquals(p.Name, name)) return &p;
    return nullptr;
}

const Param* Params::FindParam(std::string_view name) const noexcept {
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
    const std::uint32_t slot = owner_->ValueSlot();
    return slot == SimpleDataSet::kNoSlot || !owner_->Present(slot, index_);
}

Variant Field::Value() const {
    const std::uint32_t slot = owner_->ValueSlot();
    return slot == SimpleDataSet::kNoSlot ? Variant{} : owner_->Load(slot, index_);
}

std::string Field::AsString() const { return AsText(Value(), owner_->Format); }

void Field::SetValue(const Variant& v) {
    if (!owner_->Inserting()) throw DbError(owner_->Name() + ": Dataset not in edit or insert mode");
    owner_->Store(owner_->editSlot_, index_, v);
}

void Field::SetAsString(std::string_view text) {
    if (!owner_->Inserting()) throw DbError(owner_->Name() + ": Dataset not in edit or insert mode");
    owner_->StoreText(owner_->editSlot_, index_, text, true);
}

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
    if (current_ < 0 || static_cast<std::size_t>(current_) >= order_.size()) return kNoSlot;
    return order_[static_cast<std::size_t>(current_)];
}

std::uint32_t SimpleDataSet::NewSlot() {
    if (slots_ == kNoSlot - 1) throw DbError(name_ + ": Too many rows");
    const std::uint32_t slot = slots_;
    states_.Reserve(slot + 1);
    for (Column& c : columns_) {
        c.cells.Reserve(slot + 1);
        c.assigned.Reserve(slot + 1);
        c.present.Reserve(slot + 1);
        c.assigned.Set(slot, false);
        c.present.Set(slot, false);
    }
    states_.Put(slot, RowState::New);
    ++slots_;
    return slot;
}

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
    if (emptyIsNull && f.DataType() != ftString && TrimBlanks(text).empty()) {
        Store(slot, col, Variant{});
        return;
    }
    Store(slot, col, Variant{std::string(text)});
}

void SimpleDataSet::Store(std::uint32_t slot, int col, const Variant& v) {
    const Field& f = *fields_[static_cast<std::size_t>(col)];
    Column& c = columns_[static_cast<std::size_t>(col)];
    if (IsNull(v)) {
        c.assigned.Set(slot, true);
        c.present.Set(slot, false);
        return;
    }
    // Convert first: a value that does not fit leaves the cell as it was.
    switch (f.DataType()) {
        case ftSmallint:
            c.cells.Put(slot, static_cast<std::int16_t>(ToInteger(f, v, INT16_MIN, INT16_MAX, Format)));
            break;
        case ftInteger:
            c.cells.Put(slot, static_cast<std::int32_t>(ToInteger(f, v, INT32_MIN, INT32_MAX, Format)));
            break;
        case ftLargeint: c.cells.Put(slot, ToInteger(f, v, INT64_MIN, INT64_MAX, Format)); break;
        case ftFloat: c.cells.Put(slot, ToFloat(f, v, Format)); break;
        case ftBoolean: c.cells.Put(slot, static_cast<std::uint8_t>(ToBool(f, v) ? 1 : 0)); break;
        case ftDate: c.cells.Put(slot, ToDateTime(f, v, Format).date.days); break;
        case ftDateTime: {
            const DateTime dt = ToDateTime(f, v, Format);
            c.cells.Put(slot, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(dt.date.days)) << 32) |
                                  static_cast<std::uint32_t>(dt.msecsOfDay));
            break;
        }
        case ftString: {
            std::string formatted;
            std::string_view s;
            if (v.index() == 4) {
                s = std::get<std::string>(v);
            } else {
                formatted = AsText(v, Format);
                s = formatted;
            }
            s = CutChars(s, f.Size());
            while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
            c.cells.Put(slot, text_.Add(s));
            break;
        }
        default: {
            if (v.index() == 7) {
                const Bytes& b = std::get<Bytes>(v);
                c.cells.Put(slot, text_.Add(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
            } else if (v.index() == 4) {
                c.cells.Put(slot, text_.Add(std::get<std::string>(v)));
            } else {
                throw InvalidValue(f);
            }
            break;
        }
    }
    c.assigned.Set(slot, true);
    c.present.Set(slot, true);
}

Variant SimpleDataSet::Load(std::uint32_t slot, int col) const {
    const Column& c = columns_[static_cast<std::size_t>(col)];
    if (!c.present.Get(slot)) return {};
    switch (fields_[static_cast<std::size_t>(col)]->DataType()) {
        case ftSmallint: return std::int64_t{c.cells.Get<std::int16_t>(slot)};
        case ftInteger: return std::int64_t{c.cells.Get<std::int32_t>(slot)};
        case ftLargeint: return c.cells.Get<std::int64_t>(slot);
        case ftFloat: return c.cells.Get<double>(slot);
        case ftBoolean: return c.cells.Get<std::uint8_t>(slot) != 0;
        case ftDate: return Date{c.cells.Get<std::int32_t>(slot)};
        case ftDateTime: {
            const auto packed = c.cells.Get<std::uint64_t>(slot);
            return DateTime{Date{static_cast<std::int32_t>(packed >> 32)},
                            static_cast<std::int32_t>(packed & 0xFFFFFFFFu)};
        }
        case ftString: return std::string(text_.Get(c.cells.Get<detail::TextRef>(slot)));
        default: {
            const std::string_view s = text_.Get(c.cells.Get<detail::TextRef>(slot));
            return Bytes(s.begin(), s.end());
        }
    }
}

std::size_t SimpleDataSet::MemoryUsed() const noexcept {
    std::size_t n = states_.Bytes() + text_.Bytes() + order_.capacity() * sizeof(std::uint32_t);
    for (const Column& c : columns_) n += c.cells.Bytes() + c.assigned.Bytes() + c.present.Bytes();
    return n;
}

// ---------------------------------------------------------------------------------------------------
// Open / Close

void SimpleDataSet::MakeFields(const PgResult& res) {
    for (int i = 0; i < res.Columns(); ++i) {
        const PgTypeMap t = MapPgType(res.ColumnType(i), res.ColumnTypeMod(i));
        fields_.push_back(
            std::make_unique<Field>(*this, i, std::string(res.ColumnName(i)), t.type, t.size, res.ColumnType(i)));
        columns_.emplace_back(CellWidth(t.type));
    }
}

void SimpleDataSet::LoadRows(const PgResult& res) {
    const int rows = res.Rows();
    order_.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        const std::uint32_t slot = NewSlot();
        for (int i = 0; i < res.Columns(); ++i) {
            Column& c = columns_[static_cast<std::size_t>(i)];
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
                    c.cells.Put(slot, oid == 700    ? static_cast<double>(ReadBE<float>(p))
                                      : oid == 1700 ? NumericToDouble(p, v.size())
                                                    : ReadBE<double>(p));
                    break;
                case ftDate: c.cells.Put(slot, ReadBE<std::int32_t>(p) + kPgEpochDays); break;
                case ftDateTime: {
                    const std::int64_t us = ReadBE<std::int64_t>(p);
                    std::int64_t days = us / kUsecPerDay, rest = us % kUsecPerDay;
                    if (rest < 0) rest += kUsecPerDay, --days;
                    c.cells.Put(slot,
                                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(days + kPgEpochDays)) << 32) |
                                    static_cast<std::uint32_t>(rest / 1000));
                    break;
                }
                default: c.cells.Put(slot, text_.Add(v)); break;
            }
            c.present.Set(slot, true);
        }
        states_.Put(slot, RowState::Unmodified);
        order_.push_back(slot);
    }
}

void SimpleDataSet::Open() {
    if (active_) return;
    if (Connection == nullptr) throw DbError(name_ + ": Missing SQLConnection");
    if (TrimBlanks(CommandText).empty()) throw DbError(name_ + ": Missing CommandText");
    const PositionalSql sql = ToPositional(CommandText);
    std::vector<SqlParam> bound;
    bound.reserve(sql.names.size());
    for (const std::string& n : sql.names) {
        const Param& p = Params.ParamByName(n);
        SqlParam sp;
        switch (p.DataType) {
            case ftInteger:
            case ftSmallint: sp.type = pgtype::Int4; break;
            case ftLargeint: sp.type = pgtype::Int8; break;
            case ftFloat: sp.type = pgtype::Float8; break;
            case ftDate: sp.type = pgtype::Date; break;
            case ftDateTime: sp.type = 1114; break;
            case ftBoolean: sp.type = pgtype::Bool; break;
            case ftBytes: sp.type = pgtype::Bytea; break;
            default: sp.type = pgtype::Text; break;
        }
        if (!p.IsNull()) {
            if (p.Value.index() == 3) {
                char buf[32];
                const auto r = std::to_chars(buf, buf + sizeof buf, std::get<double>(p.Value));
                sp.value = std::string(buf, r.ptr);
            } else if (p.Value.index() == 5) {
                FormatSettings iso;
                sp.value = FormatDate(std::get<Date>(p.Value), iso);
            } else if (p.Value.index() == 6) {
                FormatSettings iso;
                const DateTime& dt = std::get<DateTime>(p.Value);
                sp.value = FormatDateTime(DateTime{dt.date, 0}, iso) + " " + std::to_string(dt.msecsOfDay / 3'600'000) +
                           ":" + std::to_string(dt.msecsOfDay / 60'000 % 60) + ":" +
                           std::to_string(dt.msecsOfDay / 1000 % 60) + "." + std::to_string(dt.msecsOfDay % 1000);
            } else if (p.Value.index() == 7) {
                const Bytes& b = std::get<Bytes>(p.Value);
                sp.value = std::string(b.begin(), b.end());
                sp.binary = true;
            } else {
                sp.value = AsText(p.Value, FormatSettings{});
            }
        }
        bound.push_back(std::move(sp));
    }
    PgResult res = Connection->Execute(sql.text, bound, /*binaryResult=*/true);
    try {
        MakeFields(res);
        LoadRows(res);
    } catch (...) {
        Close();
        throw;
    }
    active_ = true;
    current_ = order_.empty() ? -1 : 0;
    Notify(DataSetEvent::Opened, 0, 0);
}

void SimpleDataSet::Close() noexcept {
    const bool was = active_;
    active_ = false;
    fields_.clear();
    columns_.clear();
    text_.Clear();
    states_.Clear();
    slots_ = 0;
    std::vector<std::uint32_t>().swap(order_);
    editSlot_ = kNoSlot;
    current_ = -1;
    pending_ = 0;
    if (was) Notify(DataSetEvent::Closed, 0, 0);
}

Field* SimpleDataSet::FindField(std::string_view name) noexcept {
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
    if (Inserting()) Post();
    editSlot_ = NewSlot();
}

void SimpleDataSet::Post() {
    if (!Inserting()) throw DbError(name_ + ": Dataset not in edit or insert mode");
    states_.Put(editSlot_, RowState::Inserted);
    order_.push_back(editSlot_);
    editSlot_ = kNoSlot;
    ++pending_;
    current_ = static_cast<int>(order_.size()) - 1;
    Notify(DataSetEvent::RowsAppended, current_, 1);
}

void SimpleDataSet::Cancel() noexcept {
    if (!Inserting()) return;
    if (editSlot_ + 1 == slots_) --slots_;  // the slot is reused by the next row
    editSlot_ = kNoSlot;
}

void SimpleDataSet::SetRecNo(int row) {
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
    StoreText(slot, col, text, true);
    const auto st = states_.Get<RowState>(slot);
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
    if (states_.Get<RowState>(slot) == RowState::Inserted) --pending_;
    order_.erase(order_.begin() + row);
    if (current_ >= static_cast<int>(order_.size())) current_ = static_cast<int>(order_.size()) - 1;
    Notify(DataSetEvent::RowDeleted, row, 1);
}

int SimpleDataSet::InsertRow(int row) {
    CheckActive();
    if (row < 0 || static_cast<std::size_t>(row) > order_.size()) throw DbError(name_ + ": Row index out of range");
    const std::uint32_t slot = NewSlot();
    const bool atEnd = static_cast<std::size_t>(row) == order_.size();
    order_.insert(order_.begin() + row, slot);
    current_ = row;
    Notify(atEnd ? DataSetEvent::RowsAppended : DataSetEvent::RowInserted, row, 1);
    return row;
}

int SimpleDataSet::AppendRow() { return InsertRow(RecordCount()); }

bool SimpleDataSet::DropRowIfUntouched(int row) {
    if (State(row) != RowState::New) return false;
    DeleteRow(row);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Apply

struct SimpleDataSet::Refusal {
    int row = -1;
    DbError error{""};
};

void SimpleDataSet::RunTransactionStatement(const char* sql) {
    SQLConnection& c = *Connection;
    PGconn* pg = c.Handle();
    SQLConnection::HourGlass hg(c);
    c.Trace(TraceCategory::Transaction, std::string("Execute: ") + sql);
    PgResult res(PQexec(pg, sql));
    if (!res || res.Status() != PGRES_COMMAND_OK) {
        DbError e = c.ErrorFrom(res.get());
        c.Trace(TraceCategory::Error, std::string("Error: ") + e.what());
        throw e;
    }
    // A commit of a transaction the server had already aborted reports ROLLBACK.
    if (std::strcmp(sql, "commit") == 0 && std::strcmp(PQcmdStatus(res.get()), "COMMIT") != 0)
        throw DbError("The transaction was rolled back by the server");
}

int SimpleDataSet::ApplyUpdates(int MaxErrors) {
    CheckActive();
    if (MaxErrors != 0) throw DbError(name_ + ": ApplyUpdates supports MaxErrors 0 only");
    if (Inserting()) Post();
    if (pending_ == 0) return 0;
    if (Connection == nullptr) throw DbError(name_ + ": Missing SQLConnection");
    const std::string table = TableOfSelect(CommandText);
    if (table.empty()) throw DbError(name_ + ": Unable to find the table to update in the command text");

    RunTransactionStatement("begin isolation level read committed");
    Refusal refusal;
    bool refused = false;
    try {
        refused = SendPending(table, refusal);
    } catch (const DbError& e) {
        // The rows stay pending; a live session must not keep the transaction open.
        if (!e.ConnectionBroken() && Connection->Connected() && PQstatus(Connection->Handle()) == CONNECTION_OK) {
            try {
                RunTransactionStatement("rollback");
            } catch (const DbError&) {
            }
        }
        throw;
    }
    if (!refused) {
        RunTransactionStatement("commit");
        for (std::uint32_t slot : order_)
            if (states_.Get<RowState>(slot) == RowState::Inserted) states_.Put(slot, RowState::Unmodified);
        pending_ = 0;
        return 0;
    }
    RunTransactionStatement("rollback");
    if (OnReconcileError) {
        // The handler reads the refused row through the fields.
        const int saved = current_;
        current_ = refusal.row;
        ReconcileAction action = raAbort;
        try {
            OnReconcileError(*this, refusal.error, ukInsert, action);
        } catch (...) {
            current_ = saved;
            throw;
        }
        current_ = saved;
    }
    return 1;
}

namespace {

// Pipeline mode with a non-blocking socket for the length of one apply.
class PipelineMode {
public:
    explicit PipelineMode(SQLConnection& c) : c_(c), pg_(c.Handle()) {
        if (PQenterPipelineMode(pg_) != 1) throw c_.ConnectionError("Could not enter pipeline mode");
        if (PQsetnonblocking(pg_, 1) != 0) {
            PQexitPipelineMode(pg_);
            throw c_.ConnectionError("Could not make the connection non-blocking");
        }
    }
    ~PipelineMode() {
        if (!synced_ && PQstatus(pg_) == CONNECTION_OK) {
            // Left early: close the pipeline and collect what is owed, so the session is usable again.
            PQsetnonblocking(pg_, 0);
            if (!syncSent_) PQpipelineSync(pg_);
            for (int nulls = 0; nulls < 2 && PQstatus(pg_) == CONNECTION_OK;) {
                PGresult* r = PQgetResult(pg_);
                if (r == nullptr) {
                    ++nulls;
                    continue;
                }
                nulls = 0;
                const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
                PQclear(r);
                if (sync) break;
            }
        } else if (!synced_) {
            // The session is gone; drop whatever libpq still queues for it.
            for (int i = 0; i < 4; ++i) {
                PGresult* r = PQgetResult(pg_);
                if (r == nullptr) break;
                PQclear(r);
            }
        }
        PQsetnonblocking(pg_, 0);
        PQexitPipelineMode(pg_);
    }
    PipelineMode(const PipelineMode&) = delete;
    PipelineMode& operator=(const PipelineMode&) = delete;

    PGconn* pg() const noexcept { return pg_; }
    bool syncSent_ = false;
    bool synced_ = false;

private:
    SQLConnection& c_;
    PGconn* pg_;
};

struct ParamPlan {
    Oid oid;
    int format;  // 1 binary, 0 text
};

ParamPlan PlanOf(const Field& f) {
    switch (f.DataType()) {
        case ftString: return {f.TypeOid() == 705 ? pgtype::Text : f.TypeOid(), 0};
        case ftFloat: return {f.TypeOid(), f.TypeOid() == 1700 ? 0 : 1};
        default: return {f.TypeOid(), 1};
    }
}

// The session cannot go on after this error: a FATAL from the server or a dead socket.
bool IsSessionFatal(PGconn* pg, const PGresult* res) noexcept {
    if (PQstatus(pg) != CONNECTION_OK) return true;
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    return sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0);
}

DbError Broken(const SQLConnection& c, const PGresult* res) {
    DbError e = res != nullptr ? c.ErrorFrom(res) : c.ConnectionError();
    return DbError(e.what(), e.SqlState(), true);
}

}  // namespace

bool SimpleDataSet::SendPending(const std::string& table, Refusal& refusal) {
    SQLConnection& c = *Connection;
    SQLConnection::HourGlass hg(c);
    PipelineMode pipe(c);
    PGconn* pg = pipe.pg();

    const std::size_t ncols = fields_.size();
    std::vector<ParamPlan> plans;
    plans.reserve(ncols);
    for (const auto& f : fields_) plans.push_back(PlanOf(*f));

    // The statement text depends only on which columns the row sets; rows of one file share it.
    std::vector<bool> lastMask, mask(ncols);
    std::string sql, traceText;
    std::vector<Oid> types(ncols);
    std::vector<const char*> values(ncols);
    std::vector<int> lengths(ncols), formats(ncols);
    std::vector<std::array<char, 32>> scratch(ncols);

    // Keeps the server busy without letting libpq buffer the whole cache.
    constexpr std::size_t kWindow = 256;
    std::deque<int> inflight;  // rows whose result is still owed, oldest first
    bool gotResult = false;    // the oldest in-flight row has its result; its NULL follows
    bool stop = false, refused = false;
    bool flushAsked = false;  // a flush request follows the last statement sent
    std::size_t next = 0;

    auto advance = [&] {
        while (next < order_.size() && states_.Get<RowState>(order_[next]) != RowState::Inserted) ++next;
    };
    advance();

    auto sendRow = [&](int row) {
        const std::uint32_t slot = order_[static_cast<std::size_t>(row)];
        for (std::size_t i = 0; i < ncols; ++i) mask[i] = columns_[i].assigned.Get(slot);
        if (mask != lastMask) {
            sql = "insert into " + table + " (";
            std::string vals;
            int n = 0;
            for (std::size_t i = 0; i < ncols; ++i) {
                if (!mask[i]) continue;
                if (n > 0) sql += ", ", vals += ", ";
                AppendIdentifier(sql, fields_[i]->FieldName());
                vals += "$" + std::to_string(++n);
            }
            if (n == 0)
                sql = "insert into " + table + " default values";
            else
                sql += ") values (" + vals + ")";
            traceText = "Execute: " + sql;
            lastMask = mask;
        }
        int n = 0;
        for (std::size_t i = 0; i < ncols; ++i) {
            if (!mask[i]) continue;
            const Column& col = columns_[i];
            types[n] = plans[i].oid;
            formats[n] = plans[i].format;
            lengths[n] = 0;
            if (!col.present.Get(slot)) {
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
                case ftDate: WriteBE(buf, col.cells.Get<std::int32_t>(slot) - kPgEpochDays), len = 4; break;
                case ftDateTime: {
                    const auto packed = col.cells.Get<std::uint64_t>(slot);
                    const std::int64_t days = static_cast<std::int32_t>(packed >> 32);
                    const std::int64_t us =
                        (days - kPgEpochDays) * kUsecPerDay + static_cast<std::int64_t>(packed & 0xFFFFFFFFu) * 1000;
                    WriteBE(buf, us), len = 8;
                    break;
                }
                case ftFloat: {
                    const double d = col.cells.Get<double>(slot);
                    if (plans[i].oid == 700) {
                        WriteBE(buf, static_cast<float>(d)), len = 4;
                    } else if (plans[i].format == 1) {
                        WriteBE(buf, d), len = 8;  // the IEEE bits as they are
                    } else {
                        // numeric takes text: the shortest form that reads back as the same double
                        if (std::isnan(d)) {
                            std::strcpy(buf, "NaN");
                        } else if (std::isinf(d)) {
                            std::strcpy(buf, d > 0 ? "Infinity" : "-Infinity");
                        } else {
                            *std::to_chars(buf, buf + 31, d).ptr = '\0';
                        }
                    }
                    break;
                }
                default: {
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
        c.Trace(TraceCategory::Execute, traceText);
        flushAsked = false;
        if (PQsendQueryParams(pg, sql.c_str(), n, types.data(), values.data(), lengths.data(), formats.data(), 0) != 1)
            throw Broken(c, nullptr);
        inflight.push_back(row);
    };

    auto refuse = [&](int row, DbError e) {
        if (!refused) {
            refused = true;
            refusal.row = row;
            refusal.error = std::move(e);
        }
        stop = true;
    };

    for (;;) {
        while (!stop && next < order_.size() && inflight.size() < kWindow) {
            sendRow(static_cast<int>(next++));
            advance();
        }
        if (!pipe.syncSent_ && (stop || next >= order_.size())) {
            if (PQpipelineSync(pg) != 1) throw Broken(c, nullptr);
            pipe.syncSent_ = true;
        }
        const int flushed = PQflush(pg);
        if (flushed < 0) throw Broken(c, nullptr);
        if (PQconsumeInput(pg) != 1) throw Broken(c, nullptr);
        while (!PQisBusy(pg)) {
            PGresult* raw = PQgetResult(pg);
            if (raw == nullptr) {
                if (!gotResult) break;
                gotResult = false;
                inflight.pop_front();
                continue;
            }
            PgResult res(raw);
            const ExecStatusType st = res.Status();
            if (st == PGRES_PIPELINE_SYNC) {
                pipe.synced_ = true;
                return refused;
            }
            if (inflight.empty()) throw DbError("Unexpected result from the server in the middle of the apply");
            gotResult = true;
            const int row = inflight.front();
            if (st == PGRES_COMMAND_OK) {
                const long affected = res.AffectedRows();
                if (affected == 0)
                    refuse(row, DbError("Record not found or changed by another user"));
                else if (affected > 1)
                    refuse(row, DbError("Update affected more than 1 record."));
            } else if (st == PGRES_PIPELINE_ABORTED) {
                // Skipped by the server after an earlier refusal: never executed.
            } else {
                if (IsSessionFatal(pg, res.get())) throw Broken(c, res.get());
                DbError e = c.ErrorFrom(res.get());
                c.Trace(TraceCategory::Error, std::string("Error: ") + e.what());
                refuse(row, std::move(e));
            }
        }
        if (PQstatus(pg) != CONNECTION_OK) throw Broken(c, nullptr);
        // Wait only when nothing more may be sent: for results, and for room on the socket.
        if (!stop && next < order_.size() && inflight.size() < kWindow) continue;
        if (!pipe.syncSent_ && (stop || next >= order_.size())) continue;  // the sync goes out first
        if (!pipe.syncSent_ && !flushAsked) {
            // The server holds its answers until a sync or a flush request; ask for them before waiting.
            if (PQsendFlushRequest(pg) != 1) throw Broken(c, nullptr);
            flushAsked = true;
            continue;
        }
        pollfd pfd{PQsocket(pg), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
        if (pfd.fd < 0) throw Broken(c, nullptr);
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) throw Broken(c, nullptr);
    }
}

}  // namespace kelvo::db
