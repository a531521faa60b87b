// The client dataset against the test cluster: conversions, the staging table's fields, the apply.
#include "db/dataset/Conversions.h"
#include "db/dataset/SimpleDataSet.h"
#include "db/pg/ConnectionLines.h"
#include "db/pg/SQLMonitor.h"
#include "support/PgTestEnv.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kelvo::db;
using kelvo::test::AdminQuery;
using kelvo::test::TestEnv;

std::vector<std::string> ConnectionParams() { return ConnectionLines(TestEnv().host, TestEnv().quLPassword); }

// The program's session: one connection, its trace texts and cursor changes recorded.
struct Session {
    // The connection is declared before the monitor that is given its address. Members are
    // destroyed in reverse order, so the monitor goes first.
    SQLConnection con;
    SQLMonitor monitor;
    std::vector<std::string> traces;
    std::vector<int> cursors;
    std::function<void(const std::string&)> onTrace;

    // The handlers and the monitor are in place before Open, so what opening the session produces
    // is recorded too, and tests that count clear the lists first. The lambdas hold this, so a
    // Session must stay where it was made.
    Session() {
        con.Params = ConnectionParams();
        con.OnSetCursor = [this](int c) { cursors.push_back(c); };
        monitor.SetSQLConnection(&con);
        monitor.SetActive(true);
        monitor.OnLogTrace = [this](SQLMonitor&, const SQLTRACEDesc* d) {
            traces.emplace_back(kelvo::db::TraceText(*d));
            // The hook runs after the text has been stored and gets the stored copy. It lets a
            // test act while a statement is on its way, as the lost connection test does.
            if (onTrace) onTrace(traces.back());
        };
        con.Open();
    }
    // The query runs on the session's own connection, because temporary tables and uncommitted
    // rows cannot be seen from another one. A null and a result of other than one row both come
    // back as "<null>", so a wrong row count cannot pass for a value.
    std::string Scalar(const std::string& sql) {
        PgResult r = con.Execute(sql, {});
        if (r.Rows() != 1 || r.IsNull(0, 0)) return "<null>";
        return std::string(r.Text(0, 0));
    }
    PGTransactionStatusType TxStatus() const { return con.TransactionStatus(); }
};

int CountPrefix(const std::vector<std::string>& v, const std::string& prefix) {
    int n = 0;
    // The search may start at position 0 only, which makes rfind a test for a beginning: a text
    // with the prefix further inside is not counted.
    for (const auto& s : v) n += s.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// A session with a fresh staging table and the cache opened on it, as a load has it.
class TempDocTest : public ::testing::Test {
protected:
    // The table has to exist before Open runs its select. The lists are cleared last, so a test
    // finds in them only what it caused itself.
    void SetUp() override {
        s.con.ExecuteDirect(kelvo::test::kCreateTempDoc);
        ds.Connection = &s.con;
        ds.CommandText = "select * from tempvekdoc";
        ds.Open();
        s.traces.clear();
        s.cursors.clear();
    }
    // The session is declared before the dataset that points to its connection, so the dataset is
    // destroyed while the connection still exists.
    Session s;
    SimpleDataSet ds{"dsTempDoc"};
};

// ---------------------------------------------------------------------------------------------------
// Conversions

FormatSettings Ro() { return FormatSettings{',', '.', "dd.mm.yyyy"}; }
// The members are the decimal separator, the date separator and the date pattern. The pattern sets
// both order and padding: the fifth of March 2024 is "3/5/2024" here and "05.03.2024" under Ro().
// An empty FormatSettings uses a point and "2024-03-05".
FormatSettings Us() { return FormatSettings{'.', '/', "m/d/yyyy"}; }

// One row of the table: the value in is written to the named field under fs. An empty error means
// that expected must come out; otherwise the message must match and expected is not looked at.
struct ConversionCase {
    const char* name;
    const char* field;
    Variant in;
    FormatSettings fs;
    Variant expected;   // when error is empty
    std::string error;  // the message SetValue must fail with
};

// Google Test prints a failing parameter through this operator, so the report names the case
// instead of listing its bytes.
std::ostream& operator<<(std::ostream& os, const ConversionCase& c) { return os << c.name; }

// Twenty characters are more than tipdoc (15) and explicatii (10) can hold and fewer than the 40
// of nrdoc.
const std::string k20 = "ABCDEFGHIJKLMNOPQRST";
// Twenty two-byte characters: a byte cut would end in the middle of one.
const std::string kRo20 = "ăîșțâĂÎȘȚÂăîșțâĂÎȘȚÂ";

// Integers round half to even, so 2.5 gives 2 and 3.5 gives 4, and the range is checked after
// rounding: 2147483647.5 becomes 2147483648 and is refused, while -2147483648.5 becomes
// -2147483648 and fits. Texts are cut to the field's size in characters and then lose trailing
// blanks: "123456789 xyz" is cut to ten, "123456789 ", and stored as "123456789". A text is read
// as a number or date only in the format of its row, so "2.5" fails under Ro().
const ConversionCase kConversions[] = {
    {"HalfToEvenDown", "casa", 2.5, {}, std::int64_t{2}, ""},
    {"HalfToEvenUp", "casa", 3.5, {}, std::int64_t{4}, ""},
    {"NegativeHalf", "casa", -2.5, {}, std::int64_t{-2}, ""},
    {"NearestBelowHalf", "casa", 7.49, {}, std::int64_t{7}, ""},
    {"Int32Max", "casa", std::int64_t{2147483647}, {}, std::int64_t{2147483647}, ""},
    {"Int32Min", "casa", std::int64_t{-2147483647 - 1}, {}, std::int64_t{-2147483647 - 1}, ""},
    {"Int32MaxPlusOne", "casa", std::int64_t{2147483648}, {}, {}, "Range check error"},
    {"Int32MinMinusOne", "casa", std::int64_t{-2147483649LL}, {}, {}, "Range check error"},
    {"DoubleRoundsOverMax", "casa", 2147483647.5, {}, {}, "Range check error"},
    {"DoubleRoundsToMin", "casa", -2147483648.5, {}, std::int64_t{-2147483647 - 1}, ""},
    {"Infinity", "casa", std::numeric_limits<double>::infinity(), {}, {}, "Range check error"},
    {"TextNumber", "casa", std::string(" 42 "), {}, std::int64_t{42}, ""},
    {"TextLocaleDecimal", "casa", std::string("2,5"), Ro(), std::int64_t{2}, ""},
    {"TextWrongDecimal", "casa", std::string("2.5"), Ro(), {}, "Invalid value for field 'casa'"},
    {"TextBeyondRange", "casa", std::string("9999999999"), {}, {}, "Range check error"},
    {"TextNoNumber", "casa", std::string("12a"), {}, {}, "Invalid value for field 'casa'"},
    {"TextBlank", "casa", std::string("   "), {}, {}, "Invalid value for field 'casa'"},
    {"NullStaysNullInt", "casa", std::monostate{}, {}, std::monostate{}, ""},
    {"DateIntoInteger", "casa", Date::FromYmd(2024, 1, 2), {}, {}, "Invalid value for field 'casa'"},
    {"FloatUnchanged", "valincas", 0.1 + 0.2, {}, 0.1 + 0.2, ""},
    {"FloatFromInteger", "valincas", std::int64_t{-7}, {}, -7.0, ""},
    {"FloatTextRo", "valincas", std::string("1234,56"), Ro(), 1234.56, ""},
    {"FloatTextUs", "valincas", std::string("-1234.5e2"), Us(), -123450.0, ""},
    {"FloatTextGrouped", "valincas", std::string("1.234,56"), Ro(), {}, "Invalid value for field 'valincas'"},
    {"FloatTextInf", "valincas", std::string("inf"), {}, {}, "Invalid value for field 'valincas'"},
    {"NullStaysNullFloat", "valincas", std::monostate{}, {}, std::monostate{}, ""},
    {"DateStays", "datadoc", Date::FromYmd(2023, 12, 31), {}, Date::FromYmd(2023, 12, 31), ""},
    {"DateTimeLosesTime",
     "datadoc",
     DateTime{Date::FromYmd(2023, 12, 31), 3'600'000},
     {},
     Date::FromYmd(2023, 12, 31),
     ""},
    {"DateTextRo", "datadoc", std::string("05.03.2024"), Ro(), Date::FromYmd(2024, 3, 5), ""},
    {"DateTextUs", "datadoc", std::string("3/5/2024"), Us(), Date::FromYmd(2024, 3, 5), ""},
    {"DateTextNeutral", "datadoc", std::string("2024-03-05"), {}, Date::FromYmd(2024, 3, 5), ""},
    {"DateTextNoSuchDay", "datadoc", std::string("30.02.2024"), Ro(), {}, "Invalid value for field 'datadoc'"},
    {"DateTextOtherOrder", "datadoc", std::string("2024-03-05"), Ro(), {}, "Invalid value for field 'datadoc'"},
    {"DateFromNumber", "datadoc", 45000.0, {}, {}, "Invalid value for field 'datadoc'"},
    {"TextCutTo15", "tipdoc", k20, {}, k20.substr(0, 15), ""},
    {"TextCutByCharacters", "tipdoc", kRo20, {}, kRo20.substr(0, 30), ""},
    {"TextTrailingBlanksTrimmed", "explicatii", std::string("  ab   "), {}, std::string("  ab"), ""},
    {"TextBlanksAfterCut", "explicatii", std::string("123456789 xyz"), {}, std::string("123456789"), ""},
    {"NumberIntoTextRo", "tipdoc", 1234.5, Ro(), std::string("1234,5"), ""},
    {"IntegerIntoText", "tipdoc", std::int64_t{-42}, Ro(), std::string("-42"), ""},
    {"DateIntoTextRo", "tipdoc", Date::FromYmd(2024, 3, 5), Ro(), std::string("05.03.2024"), ""},
    {"DateIntoTextUs", "tipdoc", Date::FromYmd(2024, 3, 5), Us(), std::string("3/5/2024"), ""},
    {"NullStaysNullText", "nrdoc", std::monostate{}, {}, std::monostate{}, ""},
    {"EmptyTextIsNotNull", "nrdoc", std::string(""), {}, std::string(""), ""},
    // Long document numbers come from the reader as 64-bit integers.
    {"Int64MaxIntoInteger", "casa", std::int64_t{INT64_MAX}, {}, {}, "Range check error"},
    {"Int64MinIntoInteger", "casa", std::int64_t{INT64_MIN}, {}, {}, "Range check error"},
    {"Int64IntoTextKeepsEveryDigit", "nrdoc", std::int64_t{12345678901234567}, Ro(), std::string("12345678901234567"),
     ""},
    {"Int64MaxIntoText", "nrdoc", std::int64_t{INT64_MAX}, Ro(), std::string("9223372036854775807"), ""},
    {"Int64MinIntoText", "nrdoc", std::int64_t{INT64_MIN}, Ro(), std::string("-9223372036854775808"), ""},
    {"Int64IntoShortTextIsCut", "tipdoc", std::int64_t{12345678901234567}, {}, std::string("123456789012345"), ""},
    {"Int64IntoFloatRoundsToNearest", "valincas", std::int64_t{9007199254740993}, {}, 9007199254740992.0, ""},
    {"Int64IntoFloatTieToEven", "valincas", std::int64_t{9007199254740995}, {}, 9007199254740996.0, ""},
    {"Int64MaxIntoFloat", "valincas", std::int64_t{INT64_MAX}, {}, 9223372036854775808.0, ""},
    // libpq reads a text parameter up to its first NUL: such a text would arrive cut.
    {"TextWithNul",
     "nrdoc",
     std::string("12\0junk", 7),
     {},
     {},
     "Invalid value for field 'nrdoc': the text holds a NUL character"},
};

// The cases share one session and one staging table, which saves a connection per row. They can do
// so because no case applies its changes, so the table stays empty.
class Conversion : public ::testing::TestWithParam<ConversionCase> {
protected:
    static void SetUpTestSuite() {
        session = std::make_unique<Session>();
        session->con.ExecuteDirect(kelvo::test::kCreateTempDoc);
    }
    static void TearDownTestSuite() { session.reset(); }
    static std::unique_ptr<Session> session;
};
std::unique_ptr<Session> Conversion::session;

// Each case is run twice, through ConvertForField and through SetValue on a field of an open
// dataset, so a difference between the rule and its use in the cache shows up.
TEST_P(Conversion, SetValue) {
    const ConversionCase& c = GetParam();
    SimpleDataSet ds("dsTempDoc");
    ds.Connection = &session->con;
    ds.CommandText = "select * from tempvekdoc";
    ds.Format = c.fs;
    ds.Open();
    // The fields write into the current row, so one has to be begun before a value can be set.
    ds.Insert();
    Field& f = ds.FieldByName(c.field);
    // The rule on its own, then as the cache applies it.
    if (c.error.empty()) {
        EXPECT_EQ(ConvertForField(f.DataType(), f.Size(), f.FieldName(), c.in, c.fs), c.expected);
    } else {
        try {
            ConvertForField(f.DataType(), f.Size(), f.FieldName(), c.in, c.fs);
            // This line is reached when nothing was thrown. ADD_FAILURE records the fault and goes
            // on, so the second half of the case still runs.
            ADD_FAILURE() << "the conversion took the value";
        } catch (const DbError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // A value already there, which a refused one must leave in place.
    switch (f.DataType()) {
        // The values 99, 9.5 and "x" are no row's expected result, so a SetValue that did nothing
        // could not pass for one that worked.
        case ftInteger: f.SetValue(std::int64_t{99}); break;
        case ftFloat: f.SetValue(9.5); break;
        case ftDate: f.SetValue(Date{1}); break;
        default: f.SetValue(std::string("x")); break;
    }
    // This is a copy and not a reference, because it is compared with the cell after the refused
    // write.
    const Variant before = f.Value();
    if (c.error.empty()) {
        f.SetValue(c.in);
        EXPECT_EQ(f.Value(), c.expected);
        // Null is checked apart from the value because an empty text is a value: the row with ""
        // expects false here.
        EXPECT_EQ(f.IsNull(), IsNull(c.expected));
    } else {
        try {
            f.SetValue(c.in);
            ADD_FAILURE() << "no error; value became " << f.AsString();
        } catch (const DbError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(f.Value(), before) << "a refused value must leave the cell as it was";
    }
}

// The last argument makes the row's name the name of its test, so the names in the table must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, Conversion, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

// What the grid shows and what a typed edit stores go through the same locale.
TEST(FormatSettingsTest, GridTextInTheUsersLocale) {
    const FormatSettings ro = Ro();
    EXPECT_EQ(FormatFloat(1234.56, ro), "1234,56");
    // The sum is stored as 0.30000000000000004 and shown as "0,3". The shown text is therefore not
    // the exact value, and a cell that is not edited must keep its number.
    EXPECT_EQ(FormatFloat(0.1 + 0.2, ro), "0,3");
    EXPECT_EQ(FormatFloat(-0.0, {}), "-0");
    EXPECT_EQ(FormatDate(Date::FromYmd(2024, 3, 5), ro), "05.03.2024");
    EXPECT_EQ(FormatDate(Date::FromYmd(2024, 3, 5), FormatSettings{}), "2024-03-05");
    // The time is counted in milliseconds from midnight: 12 hours are 43'200'000, 34 minutes
    // 2'040'000 and 56 seconds 56'000, which with 789 makes 45'296'789.
    EXPECT_EQ(FormatDateTime(DateTime{Date::FromYmd(2024, 3, 5), 45'296'789}, ro), "05.03.2024 12:34:56.789");
    Date d;
    // Reading is looser than writing: one-digit days and months and a two-digit year are taken
    // under "dd.mm.yyyy", and 24 means 2024.
    ASSERT_TRUE(ParseDate("5.3.24", ro, d));
    EXPECT_EQ(d, Date::FromYmd(2024, 3, 5));
    // A text with a time is refused as a date, although a DateTime value put into a date field
    // simply loses its time.
    EXPECT_FALSE(ParseDate("05.03.2024 10:00", ro, d));
    DateTime dt;
    ASSERT_TRUE(ParseDateTime("05.03.2024 12:34:56.789", ro, dt));
    EXPECT_EQ(dt.msecsOfDay, 45'296'789);
    double v = 0;
    EXPECT_FALSE(ParseFloat("1,5", FormatSettings{}, v));
    // The C library's strtod would take "nan" and hexadecimal numbers, so ParseFloat has to refuse
    // them on its own account.
    EXPECT_FALSE(ParseFloat("nan", FormatSettings{}, v));
    EXPECT_FALSE(ParseFloat("0x10", FormatSettings{}, v));
}

// ---------------------------------------------------------------------------------------------------
// The staging table

TEST_F(TempDocTest, OpenMakesTheTenFieldsOfTheTable) {
    struct Expect {
        const char* name;
        FieldType type;
        int size;
    };
    // The size is the limit in characters that texts are cut to. It is 0 for the fields that are
    // not texts.
    const Expect want[] = {{"casa", ftInteger, 0},   {"datadoc", ftDate, 0},       {"tipdoc", ftString, 15},
                           {"nrdoc", ftString, 40},  {"explicatii", ftString, 10}, {"valincas", ftFloat, 0},
                           {"valplata", ftFloat, 0}, {"proctva", ftFloat, 0},      {"valtva", ftFloat, 0},
                           {"comision", ftFloat, 0}};
    // This one is an ASSERT because the loop reads ten fields by index and must not run with
    // fewer.
    ASSERT_EQ(ds.FieldCount(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(ds.Fields(i).FieldName(), want[i].name);
        EXPECT_EQ(ds.Fields(i).DataType(), want[i].type) << want[i].name;
        EXPECT_EQ(ds.Fields(i).Size(), want[i].size) << want[i].name;
    }
    EXPECT_TRUE(ds.IsEmpty());
    // Names are found whatever their case, and the result is the dataset's own field, not a copy,
    // as the equal addresses show.
    EXPECT_EQ(&ds.FieldByName("DATADOC"), &ds.Fields(1));
    try {
        ds.FieldByName("NrDocument");
        FAIL();
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "dsTempDoc: Field 'NrDocument' not found");
    }
    // FindField answers an unknown name with a null pointer where FieldByName throws, so its
    // callers have to check the result.
    EXPECT_EQ(ds.FindField("nosuch"), nullptr);
}

TEST_F(TempDocTest, ApplyOfNothingSendsNothing) {
    EXPECT_EQ(ds.ApplyUpdates(0), 0);
    // A row begun and cancelled is not pending either.
    ds.Insert();
    ds.FieldByName("casa").SetValue(std::int64_t{1});
    ds.Cancel();
    EXPECT_EQ(ds.ApplyUpdates(0), 0);
    // The part behind << is evaluated when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(s.traces.empty()) << s.traces.front();
    EXPECT_TRUE(s.cursors.empty());
    // An apply with nothing pending does not even begin a transaction.
    EXPECT_EQ(s.TxStatus(), PQTRANS_IDLE);
    EXPECT_TRUE(ds.IsEmpty());
}

TEST_F(TempDocTest, FloatsSurviveBitForBit) {
    // The values sit at the edges of the type: the largest, the smallest normal and the smallest
    // denormal number, a negative zero, and fractions that a short decimal text would change.
    const double values[] = {
        0.1 + 0.2,          DBL_MAX, std::numeric_limits<double>::denorm_min(), -0.0, DBL_MIN, -DBL_MAX, 1.0 / 3.0,
        123456789.123456789};
    // The server's own shortest exact text of each, so a symmetric byte-order slip cannot pass.
    const char* serverText[] = {"0.30000000000000004",
                                "1.7976931348623157e+308",
                                "5e-324",
                                "-0",
                                "2.2250738585072014e-308",
                                "-1.7976931348623157e+308",
                                "0.3333333333333333",
                                "123456789.12345679"};
    for (int i = 0; i < 8; ++i) {
        ds.Insert();
        // The row's number is kept in casa, so that its value can be found again on the server and
        // put in order when read back.
        ds.FieldByName("casa").SetValue(std::int64_t{i});
        ds.FieldByName("valincas").SetValue(values[i]);
        ds.Post();
    }
    EXPECT_EQ(ds.ApplyUpdates(0), 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(s.Scalar("select valincas::text from tempvekdoc where casa = " + std::to_string(i)), serverText[i]);
        EXPECT_EQ(ds.State(i), RowState::Unmodified);
    }
    SimpleDataSet back("dsBack");
    back.Connection = &s.con;
    // A table gives its rows in no promised order, so without the order by the comparison by index
    // would not hold.
    back.CommandText = "select * from tempvekdoc order by casa";
    back.Open();
    ASSERT_EQ(back.RecordCount(), 8);
    for (int i = 0; i < 8; ++i) {
        const double got = std::get<double>(back.CellValue(i, 5));
        // The bytes are compared because == takes -0.0 and 0.0 as equal and would miss a lost
        // sign. Cell 5 is valincas, counted from 0.
        EXPECT_EQ(std::memcmp(&got, &values[i], sizeof got), 0) << serverText[i];
    }
}

TEST_F(TempDocTest, ApplyIsOneTransactionOfOneInsertPerRow) {
    for (int i = 0; i < 3; ++i) {
        ds.Insert();
        ds.FieldByName("CASA").SetValue(std::int64_t{i + 1});
        ds.FieldByName("DataDoc").SetValue(Date::FromYmd(2024, 1, 1 + i));
        // The quote, the semicolon and the comment sign would break or change a statement built by
        // joining texts. They arrive unchanged because the value travels as a parameter.
        ds.FieldByName("tipdoc").SetValue(std::string("it's; -- \"x\""));
        ds.Post();
    }
    EXPECT_EQ(ds.PendingCount(), 3);
    EXPECT_EQ(ds.ApplyUpdates(0), 0);
    // The statement names the columns that were set and no others, spelled as the server reports
    // them even though the test wrote "CASA" and "DataDoc". One begin and one commit enclose the
    // three inserts.
    const std::vector<std::string> want = {
        "Execute: begin isolation level read committed",
        "Execute: insert into tempvekdoc (\"casa\", \"datadoc\", \"tipdoc\") values ($1, $2, $3)",
        "Execute: insert into tempvekdoc (\"casa\", \"datadoc\", \"tipdoc\") values ($1, $2, $3)",
        "Execute: insert into tempvekdoc (\"casa\", \"datadoc\", \"tipdoc\") values ($1, $2, $3)", "Execute: commit"};
    EXPECT_EQ(s.traces, want);
    // Each exchange shows the hourglass and ends on the default cursor.
    ASSERT_FALSE(s.cursors.empty());
    EXPECT_EQ(s.cursors.back(), crDefault);
    // Equal counts mean that each hourglass was taken back, not just the last one.
    EXPECT_EQ(std::count(s.cursors.begin(), s.cursors.end(), crHourGlass),
              std::count(s.cursors.begin(), s.cursors.end(), crDefault));
    EXPECT_EQ(ds.PendingCount(), 0);
    // The seven columns the rows never set are NULL; the text went through unchanged.
    EXPECT_EQ(s.Scalar("select count(*) from tempvekdoc where tipdoc = 'it''s; -- \"x\"' and nrdoc is null and "
                       "explicatii is null and valincas is null and valplata is null and proctva is null and "
                       "valtva is null and comision is null"),
              "3");
    EXPECT_EQ(s.Scalar("select string_agg(casa || '/' || datadoc, ',' order by casa) from tempvekdoc"),
              "1/2024-01-01,2/2024-01-02,3/2024-01-03");
    // A second apply has nothing left to send.
    s.traces.clear();
    // After the commit the rows count as unmodified, so applying again cannot insert them twice.
    EXPECT_EQ(ds.ApplyUpdates(0), 0);
    EXPECT_TRUE(s.traces.empty());
}

TEST_F(TempDocTest, NullAndCutTextReachTheTable) {
    ds.Insert();
    // An empty Variant is null. Setting it is not the same as leaving the field alone: the column
    // is then listed in the insert, and a default of the table would not be used.
    ds.FieldByName("casa").SetValue(Variant{});
    ds.FieldByName("tipdoc").SetValue(kRo20);
    // Sixty characters go into a field of 40, so the cut is made before sending and the server has
    // nothing to refuse.
    ds.FieldByName("nrdoc").SetValue(k20 + k20 + k20);
    ds.Post();
    EXPECT_EQ(ds.ApplyUpdates(0), 0);
    // A column written with null is listed and arrives NULL.
    EXPECT_EQ(s.traces.at(1), "Execute: insert into tempvekdoc (\"casa\", \"tipdoc\", \"nrdoc\") values ($1, $2, $3)");
    // char_length counts characters while substr in the expected text counts bytes: 15 characters
    // of two bytes each are the 30 bytes compared here.
    EXPECT_EQ(s.Scalar("select (casa is null) || '/' || char_length(tipdoc) || '/' || tipdoc || '/' || "
                       "char_length(nrdoc) from tempvekdoc"),
              "true/15/" + kRo20.substr(0, 30) + "/40");
}

// Column names that only work quoted: a reserved word, capitals, a quote inside.
TEST_F(TempDocTest, AnyColumnNameTheServerReportsCanBeInserted) {
    // Inside a quoted name a doubled quote stands for one, so the third column is called a"b.
    // Unquoted, user would mean the current role and NrDoc would be folded to nrdoc.
    s.con.ExecuteDirect("create temp table oddnames (\"user\" integer, \"NrDoc\" text, \"a\"\"b\" float8)");
    SimpleDataSet odd("dsOdd");
    odd.Connection = &s.con;
    odd.CommandText = "select * from oddnames";
    odd.Open();
    odd.Insert();
    odd.FieldByName("user").SetValue(std::int64_t{7});
    odd.FieldByName("NrDoc").SetValue(std::string("x"));
    odd.FieldByName("a\"b").SetValue(1.5);
    odd.Post();
    EXPECT_EQ(odd.ApplyUpdates(0), 0);
    EXPECT_EQ(s.Scalar("select \"user\" || '/' || \"NrDoc\" || '/' || \"a\"\"b\" from oddnames"), "7/x/1.5");
}

// A table of the same columns that refuses one row, and counts every row that got as far as its default.
class RefusalTest : public TempDocTest {
protected:
    // The base class's SetUp is replaced and not called, so this session has no tempvekdoc and the
    // dataset is opened once, on tempcheck.
    void SetUp() override {
        // The sequence comes first because the table's default refers to it.
        s.con.ExecuteDirect("create temp sequence tempcheck_seq");
        // A sequence is not set back by a rollback, so it still tells how many rows were tried
        // after the rows themselves are gone. The server works out defaults before it checks
        // constraints, so the refused row counts too. The tests leave reached unset, which keeps
        // it out of the insert and lets the default work.
        s.con.ExecuteDirect(
            "create temp table tempcheck ( casa integer check (casa <> 5000), datadoc date, tipdoc varchar(15), "
            "nrdoc varchar(40), explicatii varchar(10), valincas float8, valplata float8, proctva float8, "
            "valtva float8, comision float8, reached bigint default nextval('tempcheck_seq') )");
        ds.Connection = &s.con;
        ds.CommandText = "select * from tempcheck";
        ds.Open();
        s.traces.clear();
        s.cursors.clear();
    }
    // The values of casa run from 1 while rows are counted from 0, so row 4999 holds casa 5000,
    // the one the table refuses.
    void Fill(int n) {
        for (int i = 1; i <= n; ++i) {
            ds.Insert();
            ds.FieldByName("casa").SetValue(std::int64_t{i});
            ds.FieldByName("nrdoc").SetValue("doc " + std::to_string(i));
            ds.FieldByName("valincas").SetValue(i * 1.25);
            ds.Post();
        }
    }
    // What the handler saw is copied here, because the transaction, the cursor and the current row
    // may have changed by the time the test can look.
    struct Call {
        std::string message;
        UpdateKind kind;
        ReconcileAction action;
        std::string casa;
        PGTransactionStatusType tx;
        int cursor;
    };
    void Record() {
        // The handler leaves the action as it was handed over, so the recorded one is the
        // dataset's own choice. Reading casa through the dataset shows which row is current during
        // the call.
        ds.OnReconcileError = [this](SimpleDataSet& d, const DbError& e, UpdateKind k, ReconcileAction& a) {
            calls.push_back({e.what(), k, a, d.FieldByName("casa").AsString(), s.TxStatus(),
                             s.cursors.empty() ? 0 : s.cursors.back()});
        };
    }
    std::vector<Call> calls;
};

TEST_F(RefusalTest, RefusedRowInTheMiddleRollsBackAndStopsTheSending) {
    Fill(10000);
    Record();
    // The result is the number of refused rows. It is 1 although none of the 10000 was stored,
    // because the whole transaction is rolled back.
    EXPECT_EQ(ds.ApplyUpdates(0), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message,
              "new row for relation \"tempcheck\" violates check constraint \"tempcheck_casa_check\"");
    EXPECT_EQ(calls[0].kind, ukInsert);
    EXPECT_EQ(calls[0].action, raAbort);
    EXPECT_EQ(calls[0].casa, "5000") << "the handler reads the refused row";
    EXPECT_EQ(calls[0].tx, PQTRANS_IDLE) << "the transaction has ended before the handler runs";
    EXPECT_EQ(calls[0].cursor, crDefault);
    // The traces are looked at before the Scalar queries below, which run on the same connection.
    EXPECT_EQ(s.traces.back(), "Execute: rollback");
    EXPECT_EQ(CountPrefix(s.traces, "Execute: commit"), 0);
    EXPECT_EQ(s.Scalar("select count(*) from tempcheck"), "0");
    // Rows 1..5000 evaluated their default; not one statement after the refused row ran.
    EXPECT_EQ(s.Scalar("select last_value from tempcheck_seq"), "5000");
    ASSERT_EQ(ds.RecordCount(), 10000);
    EXPECT_EQ(ds.PendingCount(), 10000);
    // The three are the first row, the refused one and the last. They must look alike: still
    // pending as inserts, with their values in place, so the user can correct one and apply again.
    for (int row : {0, 4999, 9999}) {
        EXPECT_EQ(ds.State(row), RowState::Inserted);
        EXPECT_EQ(ds.CellText(row, 0), std::to_string(row + 1));
        EXPECT_EQ(ds.CellText(row, 3), "doc " + std::to_string(row + 1));
    }
    // The session goes on as before.
    EXPECT_EQ(s.Scalar("select 1"), "1");
    EXPECT_EQ(s.TxStatus(), PQTRANS_IDLE);
}

TEST_F(RefusalTest, StatementThatInsertsNoRowIsARefusal) {
    // A before trigger that returns null makes the server skip the row without an error: the
    // statement succeeds with 0 rows inserted. The apply therefore has to check the row count as
    // well as the status.
    s.con.ExecuteDirect(
        "create function pg_temp.skip_casa_3() returns trigger language plpgsql as "
        "$$ begin if new.casa = 3 then return null; end if; return new; end $$");
    s.con.ExecuteDirect(
        "create trigger skip3 before insert on tempcheck for each row execute function pg_temp.skip_casa_3()");
    Fill(5);
    Record();
    EXPECT_EQ(ds.ApplyUpdates(0), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, "Record not found or changed by another user");
    EXPECT_EQ(calls[0].casa, "3");
    // Rows 1 and 2 went in before the skipped one, so an empty table shows that they were rolled
    // back with it.
    EXPECT_EQ(s.Scalar("select count(*) from tempcheck"), "0");
    EXPECT_EQ(ds.PendingCount(), 5);
}

// The session dies while the inserts are on their way: the driver's error, not a reconcile call.
TEST(ApplyConnectionLost, ThrowsAndCommitsNothing) {
    // The table is a permanent one because a temporary table would vanish with the killed session,
    // and nobody could then count its rows. The unique name keeps runs against one server apart.
    const std::string table = kelvo::test::UniqueName("ds_lost");
    AdminQuery("create table public." + table + " (casa integer, nrdoc varchar(40), valincas float8)");
    // The table is created through AdminQuery, so qul has to be given the rights to read it and
    // insert into it.
    AdminQuery("grant select, insert on public." + table + " to qul");
    {
        // The block ends the session before the table is counted and dropped from outside.
        Session s;
        SimpleDataSet ds("dsTempDoc");
        ds.Connection = &s.con;
        ds.CommandText = "select * from " + table;
        ds.Open();
        // With 20000 rows there are many left to send when the session is ended at the 300th
        // insert.
        for (int i = 0; i < 20000; ++i) {
            ds.Insert();
            ds.FieldByName("casa").SetValue(std::int64_t{i});
            ds.FieldByName("nrdoc").SetValue(std::string("n"));
            ds.Post();
        }
        bool reconciled = false;
        ds.OnReconcileError = [&](SimpleDataSet&, const DbError&, UpdateKind, ReconcileAction&) { reconciled = true; };
        // The process number is taken now, because the connection is busy while the apply runs.
        const int pid = s.con.BackendPid();
        int inserts = 0;
        s.onTrace = [&](const std::string& t) {
            // The counter moves on insert texts alone, thanks to the order of the &&, and equals
            // 300 once, so the session is ended a single time. It is ended from outside, through
            // another connection.
            if (t.rfind("Execute: insert", 0) == 0 && ++inserts == 300) kelvo::test::TerminateBackend(pid);
        };
        // The list is emptied so that the cursor found at its end was set by the apply and not by
        // the work before it.
        s.cursors.clear();
        try {
            ds.ApplyUpdates(0);
            ADD_FAILURE() << "the apply went through a dead session";
        } catch (const DbError& e) {
            // This flag tells a dead session from a refused row. No row is at fault here, so the
            // handler is not asked and the error goes to the caller.
            EXPECT_TRUE(e.ConnectionBroken()) << e.what();
            EXPECT_NE(std::string(e.what()), "");
        }
        EXPECT_FALSE(reconciled);
        ASSERT_FALSE(s.cursors.empty());
        // The cursor has to be put back on the way out through an exception too, or the user would
        // be left with the hourglass.
        EXPECT_EQ(s.cursors.back(), crDefault);
        EXPECT_EQ(ds.RecordCount(), 20000);
        // The rows whose inserts had already gone out are pending as well: without a commit not
        // one of them counts as stored.
        EXPECT_EQ(ds.PendingCount(), 20000);
        // The dead session answers with an error, not a hang or a crash.
        EXPECT_THROW(s.con.ExecuteDirect("select 1"), DbError);
    }
    EXPECT_EQ(AdminQuery("select count(*) from public." + table).Scalar(), "0");
    AdminQuery("drop table public." + table);
}

// ---------------------------------------------------------------------------------------------------
// The grid's operations: in the cache only.

TEST_F(TempDocTest, GridEditsStayInTheCache) {
    std::vector<DataSetEvent> events;
    ds.OnChange = [&](const DataSetEvent& e) { events.push_back(e); };
    // The format decides how cells are shown and how typed text is read, which is why the edits
    // below use commas and points in the Romanian way.
    ds.Format = Ro();
    for (int i = 0; i < 3; ++i) {
        ds.Insert();
        ds.FieldByName("casa").SetValue(std::int64_t{i});
        ds.FieldByName("valincas").SetValue(1.5);
        ds.Post();
    }
    // Applying first makes the rows unmodified, so that an edit below can be seen turning one into
    // Modified.
    ASSERT_EQ(ds.ApplyUpdates(0), 0);
    // There is one event for each row added, and the apply brings none of its own.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, DataSetEvent::RowsAppended);
    EXPECT_EQ(events[2].first, 2);
    events.clear();
    s.traces.clear();

    EXPECT_EQ(ds.CellText(1, 5), "1,5");
    ds.SetCellText(1, 5, "2,25");
    EXPECT_EQ(ds.CellValue(1, 5), Variant{2.25});
    EXPECT_EQ(ds.State(1), RowState::Modified);
    ds.SetCellText(1, 1, "07.08.2024");
    EXPECT_EQ(ds.CellText(1, 1), "07.08.2024");
    ds.SetCellText(1, 0, "");
    EXPECT_TRUE(ds.CellIsNull(1, 0)) << "clearing a number cell makes it null";
    // The refused text also raises no event: the list of kinds below has three changes for this
    // row, not four.
    EXPECT_THROW(ds.SetCellText(1, 0, "x"), DbError);

    // A row made by the grid starts as New and is not yet pending. It becomes Inserted with its
    // first value, and from then on DropRowIfUntouched leaves it alone.
    const int fresh = ds.AppendRow();
    EXPECT_EQ(fresh, 3);
    EXPECT_EQ(ds.State(fresh), RowState::New);
    EXPECT_TRUE(ds.DropRowIfUntouched(fresh));
    EXPECT_EQ(ds.RecordCount(), 3);
    const int typed = ds.AppendRow();
    ds.SetCellText(typed, 2, "nou");
    EXPECT_EQ(ds.State(typed), RowState::Inserted);
    EXPECT_FALSE(ds.DropRowIfUntouched(typed));

    ds.DeleteRow(0);
    // Three applied rows and the typed one, less the deleted one, make three. The indexes behind a
    // deleted row move down by one, so an index kept from before means another row.
    EXPECT_EQ(ds.RecordCount(), 3);
    EXPECT_EQ(ds.CellText(0, 0), "") << "row 1, its casa cleared, moved up";

    // The order follows the calls: three edits, an appended row and its removal, another appended
    // row with its edit, and the deletion.
    const std::vector<DataSetEvent::Kind> kinds = {
        DataSetEvent::RowChanged, DataSetEvent::RowChanged,   DataSetEvent::RowChanged, DataSetEvent::RowsAppended,
        DataSetEvent::RowDeleted, DataSetEvent::RowsAppended, DataSetEvent::RowChanged, DataSetEvent::RowDeleted};
    ASSERT_EQ(events.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(events[i].kind, kinds[i]) << i;

    EXPECT_TRUE(s.traces.empty());
    // The server still has the deleted row and the old values, since edits and deletions are made
    // in the cache alone.
    EXPECT_EQ(s.Scalar("select string_agg(casa || ':' || valincas, ',' order by casa) from tempvekdoc"),
              "0:1.5,1:1.5,2:1.5");

    // The list is emptied after the query above, so that whatever Close sent would stand in it
    // alone.
    s.traces.clear();
    ds.Close();
    EXPECT_FALSE(ds.Active());
    EXPECT_EQ(ds.FieldCount(), 0);
    EXPECT_EQ(events.back().kind, DataSetEvent::Closed);
    EXPECT_TRUE(s.traces.empty()) << "Close sends nothing";
    ds.Close();  // closed already: nothing happens
    // Closing threw away the cache with its edits and the typed row. The table keeps the three
    // rows that were applied.
    EXPECT_EQ(s.Scalar("select count(*) from tempvekdoc"), "3");
}

// ---------------------------------------------------------------------------------------------------
// Bound parameters of a query

struct DateTimeParamCase {
    const char* name;
    // Milliseconds since midnight, from 0 to 86'399'999.
    std::int32_t msecs;
    const char* serverText;
};

std::ostream& operator<<(std::ostream& os, const DateTimeParamCase& c) { return os << c.name; }

class DateTimeParam : public ::testing::TestWithParam<DateTimeParamCase> {};

TEST_P(DateTimeParam, ReachesTheServerToTheMillisecond) {
    const DateTimeParamCase& c = GetParam();
    Session s;
    SimpleDataSet q("dsQuery");
    q.Connection = &s.con;
    // A single colon starts a parameter and the double one is the server's cast, so the reader of
    // the text must replace :t and leave ::text alone.
    q.CommandText = "select :t::text as t";
    q.Params.CreateParam(ftDateTime, "t", ptInput).Value = DateTime{Date::FromYmd(2024, 3, 5), c.msecs};
    q.Open();
    EXPECT_EQ(q.FieldByName("t").AsString(), c.serverText);
}

// The server drops trailing zeros of the fraction, so 40 ms is shown as ".04" and 400 ms as ".4".
// The case of 4 ms would turn into ".4" if the number were written without its leading zeros.
INSTANTIATE_TEST_SUITE_P(Table, DateTimeParam,
                         ::testing::Values(DateTimeParamCase{"Midnight", 0, "2024-03-05 00:00:00"},
                                           DateTimeParamCase{"FourMs", 45'296'004, "2024-03-05 12:34:56.004"},
                                           DateTimeParamCase{"FortyMs", 45'296'040, "2024-03-05 12:34:56.04"},
                                           DateTimeParamCase{"FourHundredMs", 45'296'400, "2024-03-05 12:34:56.4"},
                                           DateTimeParamCase{"OneMinutePastMidnight", 60'000, "2024-03-05 00:01:00"},
                                           DateTimeParamCase{"LastMs", 86'399'999, "2024-03-05 23:59:59.999"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A text holding a NUL would reach the server cut at it: every road of a bound text refuses it unsent.
TEST(NulInBoundText, IsRefusedBeforeAnythingIsSent) {
    // The length is given so that the text goes on past the NUL: 6 letters, the NUL and 4 more
    // letters make 11. Without it the string would be just "secret".
    const std::string withNul("secret\0junk", 11);
    Session s;
    s.con.ExecuteDirect(kelvo::test::kCreateTempDoc);
    s.traces.clear();

    // The connection's own statement.
    const SqlParam p[] = {{pgtype::Text, std::string("ok")}, {pgtype::Text, withNul}};
    try {
        s.con.Execute("insert into tempvekdoc (tipdoc, nrdoc) values ($1, $2)", p);
        ADD_FAILURE() << "sent";
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "Parameter $2 holds a NUL character, which a text value cannot carry");
        // The text is refused on the client, so the connection is still good and the steps below
        // go on using it.
        EXPECT_FALSE(e.ConnectionBroken());
    }

    // The login query: the part before the NUL is the operator's real password.
    const kelvo::test::ScopedOperator op(kelvo::test::UniqueName("nul"), "secret");
    SimpleDataSet q("dsEmitent");
    q.Connection = &s.con;
    q.CommandText = "select emitent,operator_parola from emitent where emitent= :pEmitent and operator_parola= :pPass";
    q.Params.CreateParam(ftString, "pEmitent", ptInput).SetAsString(op.Name());
    q.Params.CreateParam(ftString, "pPass", ptInput).SetAsString(withNul);
    s.traces.clear();
    try {
        q.Open();
        ADD_FAILURE() << "the login query ran; rows: " << q.RecordCount();
    } catch (const DbError& e) {
        // A dataset's error names the parameter as its query does, while the connection's own
        // error can give just the position, $2.
        EXPECT_STREQ(e.what(), "Parameter 'pPass' holds a NUL character, which a text value cannot carry");
    }
    EXPECT_FALSE(q.Active());
    EXPECT_TRUE(s.traces.empty()) << s.traces.front();

    // A row for the apply: refused as it enters the cache, so the apply has nothing to send.
    SimpleDataSet ds("dsTempDoc");
    ds.Connection = &s.con;
    ds.CommandText = "select * from tempvekdoc";
    ds.Open();
    s.traces.clear();
    ds.Insert();
    // SetValue throws with a row already begun, so Cancel is needed to give that row up.
    EXPECT_THROW(ds.FieldByName("nrdoc").SetValue(withNul), DbError);
    ds.Cancel();
    const int grid = ds.AppendRow();
    EXPECT_THROW(ds.SetCellText(grid, 3, withNul), DbError);
    // The row from AppendRow is still in the cache, but its one edit was refused, so it holds
    // nothing to send and the apply returns 0.
    EXPECT_EQ(ds.ApplyUpdates(0), 0);
    EXPECT_EQ(s.Scalar("select count(*) from tempvekdoc where nrdoc is not null"), "0");
    // Opening the dataset and counting the rows leave their own texts here, so the check looks for
    // an insert instead of an empty list.
    for (const std::string& t : s.traces) EXPECT_EQ(t.find("insert"), std::string::npos) << t;
}

// ---------------------------------------------------------------------------------------------------
// The login query

TEST(LoginQuery, NamedTextParamsAreSentUnchanged) {
    // Name and password hold quotes, a semicolon and blanks at the ends. A login with them works
    // only if both values reach the server as they are, neither joined into the statement nor
    // trimmed.
    const kelvo::test::ScopedOperator op(kelvo::test::UniqueName("o'Brien; drop table emitent; --"), " p'a;ss \" ");
    Session s;
    SimpleDataSet q("dsEmitent");
    q.Connection = &s.con;
    q.CommandText = "select emitent,operator_parola from emitent where emitent= :pEmitent and operator_parola= :pPass";
    q.Params.CreateParam(ftString, "pEmitent", ptInput);
    q.Params.CreateParam(ftString, "pPass", ptInput);

    // One dataset serves all the attempts, as in a window where Ok is pressed again. It is closed
    // first, so that Open runs the query with the new values instead of keeping the old rows. The
    // parameters are found although their names are written in another case.
    auto login = [&](const std::string& name, const std::string& pass) {
        q.Close();
        q.Params.ParamByName("pemitent").SetAsString(name);
        q.Params.ParamByName("PPASS").SetAsString(pass);
        q.Open();
        return !q.IsEmpty();
    };
    EXPECT_TRUE(login(op.Name(), op.Password()));
    EXPECT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(q.FieldByName("EMITENT").AsString(), op.Name());
    // The text lacks the blank at the front of the real password and is otherwise the same.
    EXPECT_FALSE(login(op.Name(), "p'a;ss \" ")) << "blanks count";
    EXPECT_FALSE(login(op.Name(), ""));
    EXPECT_FALSE(login("", ""));
    EXPECT_TRUE(login(op.Name(), op.Password())) << "a press after a refused one";
    // A password pasted with a NUL in it must not log in as the part before the NUL.
    const std::string cut = op.Password() + std::string("\0junk", 5);
    EXPECT_THROW(login(op.Name(), cut), DbError);
    // The dataset was closed before the refused Open and stays closed, so no row of the earlier
    // login is left to be taken for this one's.
    EXPECT_FALSE(q.Active());
    EXPECT_TRUE(login(op.Name(), op.Password()));
    // Seven logins were tried and six were sent; the one with the NUL stopped before the server.
    // The name :pEmitent has become $1 in the text.
    EXPECT_EQ(CountPrefix(s.traces, "Execute: select emitent,operator_parola from emitent where emitent= $1"), 6);
    // An unknown name is an error and does not create a parameter, so a misspelt one cannot go
    // unnoticed.
    EXPECT_THROW(q.Params.ParamByName("pOther"), DbError);

    // The parameters reach the server typed as text, an empty one as an empty text.
    SimpleDataSet t("dsType");
    t.Connection = &s.con;
    // The three uses, one of them in capitals, are the same parameter and take the one value
    // created below.
    t.CommandText = "select pg_typeof(:p)::text as t, (:p is null) as n, length(:P) as l";
    t.Params.CreateParam(ftString, "p", ptInput).SetAsString("");
    t.Open();
    EXPECT_EQ(t.FieldByName("t").AsString(), "text");
    // PostgreSQL keeps an empty text apart from null. Sent as null, the value would give true here
    // and a null length in the next check.
    EXPECT_EQ(t.FieldByName("n").Value(), Variant{false});
    EXPECT_EQ(t.FieldByName("l").Value(), Variant{std::int64_t{0}});
}

}  // namespace
