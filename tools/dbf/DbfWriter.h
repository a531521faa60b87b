// A small dBase writer for tests, benchmarks and the demo file. Never part of
// the program. Writes dBase III/IV/5/7, FoxPro and Visual FoxPro tables with
// .dbt/.fpt memo files, any code page iconv knows, deleted records, VFP nulls.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/Variant.h"

namespace kelvo::dbfwrite {

struct FieldSpec {
    std::string name;  // UTF-8, encoded like the text; at most 10 bytes (31 for dBase 7)
    char type = 'C';
    int length = 0;  // bytes; ignored for the fixed-size types (D, L, I, B, Y, T, @, O, +)
    int decimals = 0;
    std::uint8_t flags = 0;  // Visual FoxPro: 0x02 nullable, 0x04 binary
};

// Bytes put into the field as they are (then padded with blanks): for values
// no well-behaved writer produces.
struct Raw {
    std::string bytes;
};

// One value. For memo fields a std::string is a text memo and Bytes a binary
// one; Raw sets the pointer itself. std::monostate is a blank (or, in a
// nullable Visual FoxPro field, a null).
using Cell =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, db::Date, db::DateTime, db::Bytes, Raw>;

struct Record {
    std::vector<Cell> cells;  // one per field, in field order
    bool deleted = false;
};

enum class MemoLayout { Auto, Dbt3, Dbt4, Fpt };

struct TableSpec {
    std::uint8_t version = 0x03;      // 0x03, 0x83, 0x8B, 0x04/0x8C (dBase 7), 0xF5, 0x30...
    std::uint8_t languageDriver = 0;  // header byte 29
    std::string codePage;             // iconv name for text; empty: from languageDriver, else CP1252
    std::vector<FieldSpec> fields;
    MemoLayout memo = MemoLayout::Auto;  // Auto: .fpt for FoxPro versions, .dbt III for 0x83, .dbt IV else
    std::uint16_t memoBlockSize = 0;     // 0: 64 for .fpt, 512 for .dbt
    bool eofMarker = true;               // 0x1A after the last record
    std::uint8_t headerTerminator = 0x0D;
    std::optional<std::uint32_t> headerRecordCount;  // write this count instead of the real one
    std::string cpg;                                 // when set, written to the .cpg file beside the table
    std::string level7DriverName;                    // dBase 7 language driver name, e.g. "DBWINUS0"
    int lastUpdateYear = 2024, lastUpdateMonth = 1, lastUpdateDay = 15;
};

// Writes records one by one; the header's record count is set at Finish.
class TableWriter {
public:
    TableWriter(const std::string& path, TableSpec spec);
    ~TableWriter();  // finishes if Finish was not called (errors then ignored)
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    void Add(const Record& record);  // throws std::invalid_argument for a value that does not fit
    void Finish();

    // Path of the memo file, empty when the table has no memo fields.
    const std::string& MemoPath() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

void WriteTable(const std::string& path, const TableSpec& spec, const std::vector<Record>& records);

// The cash-desk layout: casa N(6), datadoc D, tipdoc C15, nrdoc C40,
// explicatii C10, valincas/valplata/proctva/valtva/comision N(13,2);
// 145-byte records.
std::vector<FieldSpec> CashDeskFields();
// A dBase III table of that layout in code page 1250.
TableSpec CashDeskSpec();
// Plausible record number `i` (deterministic for a given seed), with
// Romanian text with diacritics.
Record CashDeskRecord(std::uint64_t i, std::uint64_t seed = 1);

}  // namespace kelvo::dbfwrite
