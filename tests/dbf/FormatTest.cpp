// Every version byte and field type, written by our writer and read back.
#include <gtest/gtest.h>

#include <limits>

#include "TestUtil.h"

namespace kelvo::db::dbf::test {
namespace {

using namespace kelvo::dbfwrite;
using namespace std::string_literals;

// records and expected do not match by index once a record is deleted: in the Base cases
// expected[1] belongs to records[2]. A new field needs an entry in fields, a cell in each record
// and a text in each expected row, at the same position.
struct FormatCase {
    const char* label;
    std::uint8_t version;
    std::vector<FieldSpec> fields;
    std::vector<Record> records;
    std::vector<std::vector<std::string>> expected;  // deleted records left out
};

// gtest would otherwise print the case byte by byte, padding included.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.label; }

Date D(int y, unsigned m, unsigned d) { return Date::FromYmd(y, m, d); }

// Fields and values that every dBase-family version holds.
std::vector<FieldSpec> BaseFields() {
    // A spec gives name, type, length and decimals. WHEN and OK leave the length out, since their
    // types fix it at 8 and 1 bytes.
    return {{"NAME", 'C', 12},     {"QTY", 'N', 5, 0}, {"PRICE", 'N', 10, 2},
            {"RATIO", 'F', 12, 4}, {"WHEN", 'D'},      {"OK", 'L'}};
}
std::vector<Record> BaseRecords() {
    // The second record is marked deleted and the third is null throughout. Several values fill
    // their field to the last byte: " lead kept  " has 12 characters, -9999 has 5, -123456.75 has
    // 10, and 1e6 with four decimals, 1000000.0000, has 12. A narrower field would not hold them.
    return {
        {{std::string(" lead kept  "), std::int64_t{42}, 12.5, -0.125, D(2024, 2, 29), true}},
        {{std::string("gone"), std::int64_t{1}, 1.0, 1.0, D(2000, 1, 1), false}, true},
        {{std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}}},
        {{std::string("neg"), std::int64_t{-9999}, -123456.75, 1e6, D(1899, 12, 31), false}},
    };
}
std::vector<std::vector<std::string>> BaseExpected() {
    // Three rows for four records. The leading blank of the name survives and its two trailing
    // ones do not, since blanks at the end of a C field count as padding.
    return {
        {"str: lead kept", "num:42", "num:12.5", "num:-0.125", "date:2024-02-29", "bool:true"},
        {"null", "null", "null", "null", "null", "null"},
        {"str:neg", "num:-9999", "num:-123456.75", "num:1000000", "date:1899-12-31", "bool:false"},
    };
}

FormatCase Base(const char* label, std::uint8_t version) {
    return {label, version, BaseFields(), BaseRecords(), BaseExpected()};
}

// Base layout plus one memo field and a binary memo field of the family.
FormatCase WithMemo(const char* label, std::uint8_t version, char binaryType) {
    FormatCase c = Base(label, version);
    c.fields.push_back({"NOTES", 'M'});
    c.fields.push_back({"BLOB", binaryType});
    const std::string longText(1500, 'x');  // spans several blocks
    // 0x1A appears alone and doubled, and 0x00 stands at both ends, so a reader that stopped at a
    // marker or a NUL instead of using the stored length would return too little.
    const Bytes blob = {0x00, 0x1A, 0xFF, 0x1A, 0x1A, 0x00};
    c.records[0].cells.push_back(std::string("line one\r\nline two"));
    c.records[0].cells.push_back(blob);
    // This memo sits in the deleted record and must not turn up. The expected rows 1 and 2 below
    // therefore belong to records 2 and 3.
    c.records[1].cells.push_back(std::string("deleted memo"));
    c.records[1].cells.push_back(std::monostate{});
    c.records[2].cells.push_back(std::monostate{});
    c.records[2].cells.push_back(std::monostate{});
    c.records[3].cells.push_back(longText);
    // An empty blob is not a null: it comes back as "bytes:", where std::monostate comes back as
    // "null".
    c.records[3].cells.push_back(Bytes{});
    c.expected[0].push_back("str:line one\\r\\nline two");
    c.expected[1].push_back("null");
    c.expected[2].push_back("str:" + longText);
    // For 0x83 an empty placeholder goes in, and the block below pops it with the rest of the BLOB
    // column.
    c.expected[0].push_back(version == 0x83 ? "" : "bytes:001aff1a1a00");
    c.expected[1].push_back("null");
    c.expected[2].push_back(version == 0x83 ? "" : "bytes:");
    if (version == 0x83) {  // dBase III memos end at 0x1A, so no binary memo there
        // The column has to leave fields, records and expected together, or the cells would no
        // longer line up with the fields.
        c.fields.pop_back();
        for (auto& r : c.records) r.cells.pop_back();
        for (auto& r : c.expected) r.pop_back();
    }
    return c;
}

FormatCase Level7(const char* label, std::uint8_t version) {
    FormatCase c;
    c.label = label;
    c.version = version;
    // The first name has 31 characters, where the classic descriptor has room for 10 and a NUL.
    c.fields = {{"a_long_field_name_of_31_chars__", 'C', 10},
                {"COUNT", 'I'},
                {"SERIAL", '+'},
                {"AMOUNT", 'O'},
                {"STAMP", '@'},
                {"WHEN", 'D'}};
    // No record is deleted here, so records and expected match index by index. 86'399'999
    // milliseconds is one less than a day of 24 * 60 * 60 * 1000 and must read as 23:59:59.999;
    // 2147483647 is the largest number a signed 32-bit field can hold.
    c.records = {
        {{std::string("first"), std::int64_t{-7}, std::int64_t{1}, -2.5, DateTime{D(2023, 12, 31), 86'399'999},
          D(2023, 1, 2)}},
        {{std::string("second"), std::int64_t{2147483647}, std::int64_t{2}, 1e300, DateTime{D(1970, 1, 1), 0},
          std::monostate{}}},
        {{std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}}},
    };
    // 1e300 has no exact double, and with seventeen significant digits the nearest one shows as
    // 1.0000000000000001e+300.
    c.expected = {
        {"str:first", "num:-7", "num:1", "num:-2.5", "datetime:2023-12-31T23:59:59.999", "date:2023-01-02"},
        {"str:second", "num:2147483647", "num:2", "num:1.0000000000000001e+300", "datetime:1970-01-01T00:00:00.000",
         "null"},
        {"null", "null", "null", "null", "null", "null"},
    };
    if (version == 0x8C) {
        c.fields.push_back({"MEMO", 'M'});
        c.fields.push_back({"BIN", 'B'});
        c.records[0].cells.push_back(std::string("seven"));
        c.records[0].cells.push_back(Bytes{1, 2, 3});
        c.records[1].cells.push_back(std::monostate{});
        c.records[1].cells.push_back(std::monostate{});
        c.records[2].cells.push_back(std::monostate{});
        c.records[2].cells.push_back(std::monostate{});
        c.expected[0].insert(c.expected[0].end(), {"str:seven", "bytes:010203"});
        c.expected[1].insert(c.expected[1].end(), {"null", "null"});
        c.expected[2].insert(c.expected[2].end(), {"null", "null"});
    }
    return c;
}

FormatCase FoxPro2() {
    FormatCase c = Base("FoxPro 2.x with memo", 0xF5);
    c.fields.push_back({"NOTES", 'M'});
    c.fields.push_back({"PIC", 'P'});
    c.fields.push_back({"OLE", 'G'});
    // One row for each record of Base, so row 1 lands in the deleted record. The last row puts an
    // empty text and an empty picture beside a real null, and the three must stay apart: "str:",
    // "bytes:" and "null".
    const std::vector<std::vector<Cell>> extra = {
        {std::string("fox"), Bytes{0x89, 'P', 'N', 'G'}, Bytes{0xD0, 0xCF}},
        {std::monostate{}, std::monostate{}, std::monostate{}},
        {std::monostate{}, std::monostate{}, std::monostate{}},
        {std::string(""), Bytes{}, std::monostate{}},
    };
    for (std::size_t i = 0; i < extra.size(); ++i)
        c.records[i].cells.insert(c.records[i].cells.end(), extra[i].begin(), extra[i].end());
    c.expected[0].insert(c.expected[0].end(), {"str:fox", "bytes:89504e47", "bytes:d0cf"});
    c.expected[1].insert(c.expected[1].end(), {"null", "null", "null"});
    c.expected[2].insert(c.expected[2].end(), {"str:", "bytes:", "null"});
    return c;
}

FormatCase VisualFoxPro(std::uint8_t version) {
    FormatCase c;
    c.label = version == 0x30   ? "Visual FoxPro"
              : version == 0x31 ? "Visual FoxPro autoincrement"
                                : "Visual FoxPro varchar";
    c.version = version;
    // The fifth value is the field's flag byte: 0x02 allows nulls, 0x04 marks binary content.
    // Nulls of 0x02 fields are recorded in the hidden _NullFlags field, which is not listed here
    // and must not appear in FieldCount.
    c.fields = {
        {"NAME", 'C', 8},
        {"NNAME", 'C', 8, 0, 0x02},
        {"BINC", 'C', 4, 0, 0x04},
        {"QTY", 'I'},
        {"NQTY", 'I', 0, 0, 0x02},
        {"DBL", 'B', 0, 2},
        {"CASH", 'Y'},
        {"STAMP", 'T'},
        {"NDATE", 'D', 0, 0, 0x02},
        {"NOTES", 'M'},
        {"BMEMO", 'M', 0, 0, 0x04},
        {"GEN", 'G'},
        {"PIC", 'P'},
        {"NUM", 'N', 8, 3, 0x02},
        {"OK", 'L', 0, 0, 0x02},
    };
    // 45'296'789 milliseconds are 12 h 34 min 56.789 s, and 1234.5625 uses all four decimals of a
    // Y field. BINC keeps its zero byte and trailing blank, which a plain C field would not. In
    // the second record an empty BINC is padded with blanks and reads as 20202020, not as null,
    // and a QTY of 0 stays 0.
    c.records = {
        {{std::string("ana"), std::string("maria"), Bytes{1, 0, 2, ' '}, std::int64_t{-5}, std::int64_t{7}, 3.25,
          1234.5625, DateTime{D(2021, 6, 30), 45'296'789}, D(2021, 7, 1), std::string("memo text"), Bytes{0, 1},
          Bytes{2}, Bytes{3}, 1.5, true}},
        {{std::string("null row"), std::monostate{}, Bytes{}, std::int64_t{0}, std::monostate{}, 0.0, 0.0,
          std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
          std::monostate{}, std::monostate{}}},
    };
    c.expected = {
        {"str:ana", "str:maria", "bytes:01000220", "num:-5", "num:7", "num:3.25", "num:1234.5625",
         "datetime:2021-06-30T12:34:56.789", "date:2021-07-01", "str:memo text", "bytes:0001", "bytes:02", "bytes:03",
         "num:1.5", "bool:true"},
        {"str:null row", "null", "bytes:20202020", "num:0", "null", "num:0", "num:0", "null", "null", "null", "null",
         "null", "null", "null", "null"},
    };
    if (version == 0x32) {
        // V and Q fields keep the used length: "short " retains its blank, and {9, 8} comes back
        // as two bytes out of five. "full6!" and {1, 2, 3, 4, 5} fill their fields, which leaves
        // no spare byte for a length. An empty VC reads as "str:", where a blank C field is null.
        c.fields.push_back({"VC", 'V', 10});
        c.fields.push_back({"NVC", 'V', 6, 0, 0x02});
        c.fields.push_back({"VB", 'Q', 5});
        c.fields.push_back({"BLOB", 'W'});
        c.records[0].cells.insert(c.records[0].cells.end(),
                                  {std::string("short "), std::string("full6!"), Bytes{9, 8}, Bytes{7, 7, 7}});
        c.records[1].cells.insert(c.records[1].cells.end(),
                                  {std::string(""), std::monostate{}, Bytes{1, 2, 3, 4, 5}, std::monostate{}});
        c.expected[0].insert(c.expected[0].end(), {"str:short ", "str:full6!", "bytes:0908", "bytes:070707"});
        c.expected[1].insert(c.expected[1].end(), {"str:", "null", "bytes:0102030405", "null"});
    }
    return c;
}

std::vector<FormatCase> AllCases() {
    // Each entry becomes a test of its own. Versions with the same layout share a builder and
    // differ in the version byte; 0x7B also stores its binary memo as type G, where the other
    // dBase IV entries use B.
    std::vector<FormatCase> cases = {
        Base("FoxBASE", 0x02),
        Base("dBase III / FoxPro without memo", 0x03),
        Base("dBase 5 without memo", 0x05),
        Base("dBase IV SQL table", 0x43),
        Base("dBase IV SQL system", 0x63),
        Base("FoxBASE+ without memo", 0xFB),
        WithMemo("dBase III with memo", 0x83, 'B'),
        WithMemo("dBase IV with memo", 0x8B, 'B'),
        WithMemo("dBase IV with memo (0x7B)", 0x7B, 'G'),
        WithMemo("dBase IV SQL table with memo", 0xCB, 'B'),
        Level7("dBase 7 without memo", 0x04),
        Level7("dBase 7 with memo", 0x8C),
        FoxPro2(),
        VisualFoxPro(0x30),
        VisualFoxPro(0x31),
        VisualFoxPro(0x32),
    };
    return cases;
}

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, ReadsBackWhatWasWritten) {
    const FormatCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("t.dbf");
    TableSpec spec;
    spec.version = c.version;
    spec.fields = c.fields;
    WriteTable(path, spec, c.records);

    Table t;
    t.TableName = path;
    t.Open();
    ASSERT_EQ(t.Version(), c.version);
    // ASSERT and not EXPECT, because the loop below indexes c.fields up to FieldCount.
    ASSERT_EQ(t.FieldCount(), static_cast<int>(c.fields.size())) << "the _NullFlags field must stay hidden";
    for (int i = 0; i < t.FieldCount(); ++i) {
        EXPECT_EQ(t.Fields(i).FieldName(), c.fields[static_cast<std::size_t>(i)].name);
        EXPECT_EQ(t.Fields(i).Type(), c.fields[static_cast<std::size_t>(i)].type);
    }
    // Deleted records are not counted: the Base cases write four and expect three.
    EXPECT_EQ(t.RecordCount(), c.expected.size());
    EXPECT_EQ(ReadAll(t), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, FormatTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             std::string s;
                             // gtest allows only letters, digits and underscores in these names:
                             // "dBase IV with memo (0x7B)" becomes dBase_IV_with_memo__0x7B_.
                             // Labels must still differ after the replacement, as names have to be
                             // unique. The cast is needed because isalnum is undefined for
                             // negative char values.
                             for (const char* p = info.param.label; *p; ++p)
                                 s.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return s;
                         });

// Field sizes and types as the header declares them.
TEST(FieldInfo, TypeSizeDecimals) {
    TempDir dir;
    const std::string path = dir.File("cash.dbf");
    WriteTable(path, CashDeskSpec(), {CashDeskRecord(0)});
    Table t;
    t.TableName = path;
    t.Open();
    const std::vector<std::tuple<std::string, char, int, int>> want = {
        {"casa", 'N', 6, 0},        {"datadoc", 'D', 8, 0},   {"tipdoc", 'C', 15, 0},   {"nrdoc", 'C', 40, 0},
        {"explicatii", 'C', 10, 0}, {"valincas", 'N', 13, 2}, {"valplata", 'N', 13, 2}, {"proctva", 'N', 13, 2},
        {"valtva", 'N', 13, 2},     {"comision", 'N', 13, 2}};
    ASSERT_EQ(t.FieldCount(), 10);
    // Starts at 1 for the deletion flag. The widths add 6 + 8 + 15 + 40 + 10 + 5 * 13 = 144, which
    // gives the record length of 145.
    int record = 1;
    for (int i = 0; i < 10; ++i) {
        const Field& f = t.Fields(i);
        EXPECT_EQ(std::make_tuple(f.FieldName(), f.Type(), f.Size(), f.Decimals()), want[static_cast<std::size_t>(i)]);
        record += f.Size();
    }
    EXPECT_EQ(record, 145);
    // casa has no decimals: a 32-bit integer; the amounts are floats.
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(t.Fields(0).Value()));
    // Field 5 is valincas, with 2 decimals declared. The declaration decides the type, so a whole
    // amount in it is a double too.
    EXPECT_TRUE(std::holds_alternative<double>(t.Fields(5).Value()));
}

// Stored text of numeric, date and logical fields as other programs write it.
TEST(Values, StoredForms) {
    struct Case {
        char type;
        int length, decimals;
        std::string stored;
        std::string expected;
    };
    // The expected text does not tell an integer from a float: "12" gives num:12 with 0 decimals
    // and with 2. IntegersKeepEveryDigit checks the type. Texts with NULs need the s suffix, since
    // a plain literal would end at the first one. A tab ends the run of trailing blanks, so the
    // two blanks before it survive.
    const std::vector<Case> cases = {
        {'N', 8, 0, "      12", "num:12"},
        {'N', 8, 0,
         "\0\0\0\0\0\0"
         "12"s,
         "num:12"},  // NUL padding
        {'N', 8, 0, "12\0\0\0\0\0\0"s, "num:12"},
        {'N', 8, 2, "   12.50", "num:12.5"},
        {'N', 8, 2, "   12,50", "num:12.5"},  // decimal comma
        {'N', 8, 2, "      12", "num:12"},    // decimals declared: a float
        {'N', 8, 0, "   -0.25", "num:-0.25"},
        {'N', 8, 0, "      +7", "num:7"},
        {'N', 12, 0, "  2147483648", "num:2147483648"},  // past 32 bits: a float
        {'N', 12, 0, " -2147483648", "num:-2147483648"},
        {'N', 20, 0, "12345678901234567890", "num:1.2345678901234567e+19"},
        {'F', 10, 2, "  1.5E+02", "num:150"},
        {'N', 24, 15, "    0.114000000000000", "num:0.114"},
        {'D', 8, 0, "19991231", "date:1999-12-31"},
        {'L', 1, 0, "y", "bool:true"},
        {'L', 1, 0, "n", "bool:false"},
        {'C', 6, 0, "ab\0xyz"s, "str:ab"},      // C-written text ends at NUL
        {'C', 6, 0, "ab  \t ", "str:ab  \\t"},  // only blanks are trailing blanks
        {'C', 6, 0, "  ab", "str:  ab"},        // leading blanks are kept
        {'C', 6, 0, "\t", "str:\\t"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.File("v.dbf");
        TableSpec spec;
        spec.fields = {{"V", c.type, c.length, c.decimals}};
        // Raw puts the bytes into the field as given, so forms that other programs write can be
        // tested without the writer formatting them.
        WriteTable(path, spec, {{{Raw{c.stored}}}});
        const auto rows = ReadFile(path);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], c.expected) << c.type << " field holding '" << c.stored << "'";
    }
}

// Every stored form that is read as null, of every field type that has one;
// a field that holds nothing but blanks is null whatever its type.
TEST(Values, NullForms) {
    struct Case {
        const char* what;
        std::uint8_t version;
        FieldSpec field;
        std::string stored;
    };
    // Built from a count, because a string made from a plain literal of NULs would be empty.
    const std::string nul8(8, '\0');
    const std::vector<Case> cases = {
        {"C blanks", 0x03, {"V", 'C', 6}, "      "},
        {"C NULs", 0x03, {"V", 'C', 6}, std::string(6, '\0')},
        {"C ending at its first byte", 0x03, {"V", 'C', 6}, "\0abc"s},
        {"C blanks then NULs", 0x03, {"V", 'C', 6}, "  \0\0\0\0"s},
        {"N blanks", 0x03, {"V", 'N', 8}, "        "},
        {"N NULs", 0x03, {"V", 'N', 8}, nul8},
        {"N blanks, decimals", 0x03, {"V", 'N', 8, 2}, "        "},
        {"F blanks", 0x03, {"V", 'F', 10, 2}, "          "},
        {"D blanks", 0x03, {"V", 'D'}, "        "},
        {"D zeros", 0x03, {"V", 'D'}, "00000000"},
        {"D NULs", 0x03, {"V", 'D'}, nul8},
        {"L question mark", 0x03, {"V", 'L'}, "?"},
        {"L blank", 0x03, {"V", 'L'}, " "},
        {"L NUL", 0x03, {"V", 'L'}, "\0"s},
        {"M no block", 0x83, {"V", 'M'}, "          "},
        {"M block 0", 0x83, {"V", 'M'}, "         0"},
        {"dBase 7 I zeros", 0x04, {"V", 'I'}, "\0\0\0\0"s},
        {"dBase 7 O zeros", 0x04, {"V", 'O'}, nul8},
        {"dBase 7 @ zeros", 0x04, {"V", '@'}, nul8},
        {"Visual FoxPro T blanks", 0x30, {"V", 'T'}, "        "},
        {"Visual FoxPro T day 0", 0x30, {"V", 'T'}, nul8},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.File("null.dbf");
        TableSpec spec;
        spec.version = c.version;
        spec.fields = {c.field};
        WriteTable(path, spec, {{{Raw{c.stored}}}});
        // Asks for exactly one row with one cell, so a record lost on the way cannot pass for a
        // null.
        EXPECT_EQ(ReadFile(path), (std::vector<std::vector<std::string>>{{"null"}})) << c.what;
    }
    // Visual FoxPro's own null flag, over a value that is not blank.
    const std::string path = dir.File("vfp.dbf");
    TableSpec spec;
    spec.version = 0x30;
    // 0x02 makes all four fields nullable, and the record sets them all to null at once, so each
    // one's flag has to be found.
    spec.fields = {{"C", 'C', 4, 0, 0x02}, {"N", 'N', 4, 0, 0x02}, {"D", 'D', 0, 0, 0x02}, {"M", 'M', 0, 0, 0x02}};
    WriteTable(path, spec, {{{std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}}}});
    EXPECT_EQ(ReadFile(path), (std::vector<std::vector<std::string>>{{"null", "null", "null", "null"}}));
}

// An N or F field without decimals holds integers: every digit that fits 64
// bits is kept (long document numbers); past that, or with decimals, a float.
TEST(Values, IntegersKeepEveryDigit) {
    struct Case {
        char type;
        int length, decimals;
        std::string stored;
        Variant expected;
    };
    // 12345678901234567 lies above 2^53 = 9007199254740992, where doubles are 2 apart, so a detour
    // through double would change its last digit. The limit goes by value and not by digit count:
    // twenty digits with leading zeros are still 123. The smallest integer comes from
    // numeric_limits because 9223372036854775808, which a literal would have to negate, does not
    // fit in 64 signed bits.
    const std::vector<Case> cases = {
        {'N', 17, 0, "12345678901234567", std::int64_t{12345678901234567}},
        {'N', 19, 0, "9223372036854775807", std::int64_t{9223372036854775807}},
        {'N', 20, 0, "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {'N', 20, 0, "00000000000000000123", std::int64_t{123}},
        {'N', 12, 0, "  2147483648", std::int64_t{2147483648}},
        {'F', 20, 0, "   12345678901234567", std::int64_t{12345678901234567}},
        {'N', 19, 0, "9223372036854775808", 9223372036854775808.0},  // past 64 bits
        {'N', 20, 0, "-9223372036854775809", -9223372036854775809.0},
        {'N', 20, 2, "   12345678901234567", 12345678901234567.0},  // decimals declared
        {'N', 20, 0, "   12345678901234.25", 12345678901234.25},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.File("int.dbf");
        TableSpec spec;
        spec.fields = {{"V", c.type, c.length, c.decimals}};
        WriteTable(path, spec, {{{Raw{c.stored}}}});
        Table t;
        t.TableName = path;
        t.Open();
        // Compared as variants, so the type held must match as well: a double 123 does not equal
        // the integer 123.
        EXPECT_EQ(t.Fields(0).Value(), c.expected) << c.stored;
    }
}

TEST(Records, DeletedSkippedAndOrderKept) {
    TempDir dir;
    const std::string path = dir.File("d.dbf");
    TableSpec spec;
    spec.fields = {{"N", 'N', 4, 0}};
    std::vector<Record> records;
    // Deletes 0, 3, 6 and 9, so both the first and the last record are among them and six remain.
    for (int i = 0; i < 10; ++i) records.push_back({{std::int64_t{i}}, i % 3 == 0});
    WriteTable(path, spec, records);
    EXPECT_EQ(ReadFile(path), (std::vector<std::vector<std::string>>{
                                  {"num:1"}, {"num:2"}, {"num:4"}, {"num:5"}, {"num:7"}, {"num:8"}}));

    // All deleted, and none at all: Eof right after First.
    for (auto& r : records) r.deleted = true;
    // The file still holds ten records but none to deliver, so First has to pass over them all and
    // stop at the end.
    WriteTable(path, spec, records);
    Table t;
    t.TableName = path;
    t.Open();
    t.First();
    EXPECT_TRUE(t.Eof());
    // At the end there is no current record, so Value throws and does not answer null or repeat
    // the last one.
    EXPECT_THROW(t.Fields(0).Value(), DbfError);
    t.Next();  // stays at the end
    EXPECT_TRUE(t.Eof());
    t.Close();
    // Now the file has a header and no records, which must give no rows and no error.
    WriteTable(path, spec, {});
    EXPECT_TRUE(ReadFile(path).empty());
}

TEST(Records, CashDeskDemoFile) {
    TempDir dir;
    const std::string path = dir.File("demo.dbf");
    // Runs the generator as a separate process and asks for 30 records. ASSERT, because after a
    // failed run there is nothing to check.
    ASSERT_EQ(std::system((std::string(KELVO_DBFGEN) + " demo " + path + " 30").c_str()), 0);
    const std::string bytes = ReadBytes(path);
    // Byte 29 of the header marks the code page; 0xC8 is Windows-1250, which CodePage must report
    // below as CP1250.
    EXPECT_EQ(static_cast<unsigned char>(bytes[29]), 0xC8);
    // Joins the record length from two bytes, low one first. 145 is 0x91, negative in a signed
    // char, so without the cast its sign would fill the upper bits.
    EXPECT_EQ(static_cast<unsigned char>(bytes[10]) | (static_cast<unsigned char>(bytes[11]) << 8), 145);
    Table t;
    t.TableName = path;
    t.Open();
    EXPECT_EQ(t.CodePage(), "CP1250");
    EXPECT_EQ(t.RecordCount(), 27u);  // three of thirty are cancelled
    bool diacritics = false;
    for (t.First(); !t.Eof(); t.Next()) {
        // std::get throws if tipdoc is null or no text, so the loop also requires a text in each
        // record.
        const std::string tip = std::get<std::string>(t.Fields(2).Value());
        // These literals match only if the accented letters were converted from CP1250. One such
        // record is enough; the others may hold plain names.
        diacritics = diacritics || tip == "Chitanţă" || tip == "Dispoziţie" || tip == "Plată furnizor";
        EXPECT_TRUE(std::holds_alternative<Date>(t.Fields(1).Value()));
    }
    EXPECT_TRUE(diacritics);
}

TEST(Table, OpenCloseAndErrorsOfUse) {
    TempDir dir;
    const std::string path = dir.File("u.dbf");
    WriteTable(path, CashDeskSpec(), {CashDeskRecord(1), CashDeskRecord(2)});
    Table t;
    // A table that was never opened is at its end and has no fields, so a loop until Eof finishes
    // at once. First throws instead, because it needs an open file.
    EXPECT_FALSE(t.Active());
    EXPECT_TRUE(t.Eof());
    EXPECT_EQ(t.FieldCount(), 0);
    EXPECT_THROW(t.First(), DbfError);
    t.Close();  // no-op when closed
    t.TableName = path;
    t.Open();
    t.Open();  // no-op when open
    EXPECT_TRUE(t.Active());
    // With ten fields the valid indexes are 0 to 9; the neighbours on both sides throw.
    EXPECT_THROW(t.Fields(10), DbfError);
    EXPECT_THROW(t.Fields(-1), DbfError);
    // Value reads the current record, without allocating a copy of it.
    const std::string first = Show(t.Fields(3).Value());
    // The two records differ in nrdoc, so field 3 must change with Next and return with First. The
    // text kept in first is a string of its own and outlasts the move.
    t.Next();
    EXPECT_NE(Show(t.Fields(3).Value()), first);
    t.First();
    EXPECT_EQ(Show(t.Fields(3).Value()), first);
    t.Close();
    t.Close();
    EXPECT_FALSE(t.Active());
    // A name without extension finds the .dbf.
    t.TableName = path.substr(0, path.size() - 4);
    // Cutting four characters turns u.dbf into u. The same Table object is used again after Close,
    // and ten fields show that it found the table.
    t.Open();
    EXPECT_EQ(t.FieldCount(), 10);
}

}  // namespace
}  // namespace kelvo::db::dbf::test
