// The dBase (.dbf) reader behind the import window's source table.
//
// Reads dBase III/IV/5/7, FoxBASE, FoxPro 2.x and Visual FoxPro tables with
// their memo files, a window of records at a time. Text comes out as UTF-8,
// converted from the table's code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/DbError.h"
#include "db/Variant.h"

namespace kelvo::db::dbf {

// Every failure of the reader: a file that cannot be opened, a damaged
// table, a value that cannot be read.
class DbfError : public DbError {
public:
    explicit DbfError(const std::string& message) : DbError(message) {}
};

// Named session the table opens in; holds nothing else.
class Session {
public:
    std::string SessionName;
};

namespace detail {
struct TableState;
}

// One field of the open table. Valid until the table is closed.
class Field {
public:
    // The name as the file declares it, decoded like the table's text.
    const std::string& FieldName() const noexcept { return name_; }
    // The value in the current record; null for blank texts, numbers, dates
    // and logicals and for Visual FoxPro nulls; an N or F field without
    // decimals gives an integer while it fits 64 bits. Throws DbfError when
    // there is no current record or the stored bytes are not a value of the
    // field's type.
    Variant Value() const;

    char Type() const noexcept { return type_; }   // dBase type letter: 'C', 'N', 'D', ...
    int Size() const noexcept { return length_; }  // bytes in the record
    int Decimals() const noexcept { return decimals_; }
    bool IsBinary() const noexcept { return kind_ == Kind::Memo ? !memoText_ : binary_; }

    Field(Field&&) noexcept = default;
    Field& operator=(Field&&) noexcept = default;

private:
    friend struct detail::TableState;
    enum class Kind : std::uint8_t {
        Char,
        Numeric,
        Date,
        Logical,
        Memo,
        Int32Le,
        Int32Sortable,
        DoubleLe,
        DoubleSortable,
        Currency,
        DateTimeJulian,
        TimestampMs,
        VarChar,
        VarBinary
    };
    Field() = default;
    [[noreturn]] void Fail(const std::string& what) const;
    Variant MemoValue(const std::uint8_t* p) const;

    const detail::TableState* table_ = nullptr;
    std::string name_;
    char type_ = 'C';
    Kind kind_ = Kind::Char;
    bool binary_ = false;   // no code page conversion: bytes come out as Bytes
    bool memoText_ = true;  // memo kinds: text (M) or binary (G, P, W, dBase B)
    std::uint16_t offset_ = 0;
    std::uint16_t length_ = 0;
    std::uint8_t decimals_ = 0;
    int nullBit_ = -1;    // bit in _NullFlags that marks null, -1 when none
    int lengthBit_ = -1;  // bit in _NullFlags that marks a short V/Q value
};

// The dBase table. Not copyable; one thread at a time.
class Table {
public:
    explicit Table(std::string name = "dsSursa");
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    std::string SessionName;
    std::string TableName;  // path of the file, used as given
    bool Exclusive = true;
    // Code page (an iconv name) of text in a file that names none by its language-driver byte or a
    // .cpg file, and that is not valid UTF-8. An unknown name fails Open.
    std::string FallbackCodePage = "CP1252";

    // Opens TableName and goes to the first record. Exclusive: read-write
    // with an exclusive lock, or read-only when the file cannot be written;
    // otherwise read-only with a shared lock. A no-op when already open.
    void Open();
    // Releases the file, its memo file and their locks. No-op when closed.
    void Close() noexcept;
    bool Active() const noexcept { return state_ != nullptr; }

    void First();
    void Next();
    bool Eof() const noexcept;

    int FieldCount() const noexcept { return fieldCount_; }
    // From 0, in the file's order. Inline: the copy step asks for every field of every record.
    const Field& Fields(int i) const {
        if (static_cast<unsigned>(i) >= static_cast<unsigned>(fieldCount_)) FieldIndexError(i);
        return fields_[i];
    }

    const std::string& Name() const noexcept { return name_; }
    // Records that First/Next deliver (deleted ones left out); the first
    // call reads the file's records once to count them.
    std::size_t RecordCount() const;
    // The character set the text is read in, for diagnostics ("CP1250", ...).
    std::string CodePage() const;
    // The file's version byte.
    std::uint8_t Version() const;

private:
    void RequireActive(const char* operation) const;
    [[noreturn]] void FieldIndexError(int i) const;

    std::string name_;
    std::unique_ptr<detail::TableState> state_;
    const Field* fields_ = nullptr;  // state_'s fields while open
    int fieldCount_ = 0;
};

}  // namespace kelvo::db::dbf
