// "Incarca": the file's records into the cache, the one-transaction apply, and the grid.
#include "AppTest.h"
#include "DBGrid.h"
#include "Main.h"
#include "U_frmImportVek.h"
#include "tests/support/PgTestEnv.h"

#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cctype>
#include <functional>

using namespace kelvo::app;
using namespace kelvo::apptest;
namespace dbfw = kelvo::dbfwrite;

namespace {

// Reads the titles from the model rather than from a fixed list, so the result follows whatever
// fields the dataset has at that moment. A closed dataset has no columns and gives an empty list.
QStringList GridTitles() {
    QStringList out;
    for (int c = 0; c < Form1->dsouTempDoc.columnCount(); ++c)
        out << Form1->dsouTempDoc.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    return out;
}

// Finds the column by its title, compared with case, so the dataset must be open and the name must
// be one that GridTitles() returns. Any other name makes indexOf give -1, which is no valid
// column.
QString Cell(int row, const QString& column) {
    const int c = GridTitles().indexOf(column);
    return Form1->dsouTempDoc.data(Form1->dsouTempDoc.index(row, c), Qt::DisplayRole).toString();
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, and a byte of non-ASCII text can be negative as a plain char.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

// rfind with position 0 is a prefix test: a trace text counts when it starts with "execute:
// insert" in any case, and a text that merely mentions an insert further on does not.
int Inserts(const TraceSpy& spy) {
    return static_cast<int>(std::count_if(spy.texts.begin(), spy.texts.end(), [](const std::string& t) {
        return Lower(t).rfind("execute: insert", 0) == 0;
    }));
}

// The titles in the order the grid must show them. The tests compare the whole list, so a column
// that is added, renamed or moved has to change here too. Some tests also use the positions: 0 is
// casa, 2 is tipdoc, 3 is nrdoc.
const QStringList kColumns{"casa",     "datadoc",  "tipdoc",  "nrdoc",  "explicatii",
                           "valincas", "valplata", "proctva", "valtva", "comision"};

// Fixes the version and code page so that a test states just its fields. A field is given as name,
// type, length and, where needed, decimals: {"CASA", 'N', 5, 1} is five characters wide with one
// decimal.
dbfw::TableSpec Spec(std::vector<dbfw::FieldSpec> fields) {
    dbfw::TableSpec s;
    s.version = 0x03;
    s.languageDriver = 0x57;  // Windows 1252
    s.fields = std::move(fields);
    return s;
}

}  // namespace

// The tests write a small dBase file, load it through the import window and then compare three
// things that can differ: the boxes shown, the rows in the grid's model and the rows the server
// holds. In the failures checked here, a row the server refuses gives a Message box and raises
// LoadErrors, while a load that breaks off gives an Error box and leaves it at 0.
class LoadTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { InitTestProcess(); }
    // Qt Test calls this before each test function and again before each data row, so every run
    // gets its own windows and its own database session.
    void init() {
        program_ = std::make_unique<ProgramUnderTest>();
        ConnectAndShow("x");
    }
    // Runs even when a check has failed, because a failed QCOMPARE merely returns from the test
    // function. Resetting here also destroys the old program before init() builds the next;
    // assigning over it would build the new one first, while the windows behind the globals still
    // exist.
    void cleanup() { program_.reset(); }

    void aCashDeskFileLoadsIntoTheGridAndTheTableInFileOrder() {
        const QString path = CashDeskFile("cash.dbf", 50);
        Load(path);
        QVERIFY2(Boxes().shown.empty(), qPrintable(Boxes().Texts().join('|')));
        QCOMPARE(LoadErrors, 0);
        QCOMPARE(GridTitles(), kColumns);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 50);
        QCOMPARE(RowsInTempDoc(), 50LL);
        QCOMPARE(Screen::Cursor(), crDefault);
        // ctid is a row's physical place in the table. In a table that has just been filled and
        // never updated it follows the order of the inserts, so the first row here must be the
        // file's first record.
        const auto first = u_frmLogIn->ConQulPg.Execute("select nrdoc from tempvekdoc order by ctid limit 1", {});
        // The text is a view with a length and need not end in a zero byte, so the size is passed
        // along with the pointer.
        QCOMPARE(Cell(0, "nrdoc"), QString::fromUtf8(first.Text(0, 0).data(), int(first.Text(0, 0).size())));
        // The indicator column marks the current row, and only it.
        const int current = Form1->DBGrid1->currentIndex().row();
        QVERIFY(current >= 0);
        for (int r = 0; r < 50; ++r)
            QCOMPARE(Form1->dsouTempDoc.headerData(r, Qt::Vertical, Qt::DisplayRole).toString().isEmpty(),
                     r != current);
    }

    // NOCOLUMN matches nothing in the table, yet no error is expected: with no record to copy, the
    // field is never looked up. The same kind of mismatch with records present is an error, as
    // aFieldWithoutAColumnStopsTheLoadBeforeAnyRow shows.
    void aFileWithNoRecordsShowsTheTitlesAndBeginsNoTransaction() {
        TraceSpy spy(u_frmLogIn->ConQulPg);
        Load(WriteDbf("empty.dbf", Spec({{"NOCOLUMN", 'C', 5}}), {}));
        QVERIFY(Boxes().shown.empty());
        QCOMPARE(GridTitles(), kColumns);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 0);
        QCOMPARE(LoadErrors, 0);
        QCOMPARE(RowsInTempDoc(), 0LL);
        // Searches the whole text, not just its start, so a begin sent along with another
        // statement would be found too.
        for (const auto& t : spy.texts) QVERIFY2(Lower(t).find("begin") == std::string::npos, t.c_str());
    }

    // Field names match columns whatever their case: CASA, DataDoc and TIPDOC fill casa, datadoc
    // and tipdoc.
    void aSubsetOfTheColumnsInCapitalsLeavesTheOthersNull() {
        std::vector<dbfw::Record> recs;
        for (int i = 0; i < 3; ++i)
            recs.push_back({{std::int64_t(i + 1), kelvo::db::Date::FromYmd(2026, 1, i + 1), std::string("FACTURA")}});
        // 2.5 and 3.5 become 2 and 4; a 20-character text is cut to 15.
        recs.push_back({{2.5, kelvo::db::Date::FromYmd(2026, 2, 1), std::string("ABCDEFGHIJKLMNOPQRST")}});
        // The two halves together pin down the rounding. Cutting the decimals would give 2 and 3,
        // rounding halves up would give 3 and 4, and only rounding to even gives 2 and 4. The two
        // monostate cells stand for a field with no value.
        recs.push_back({{3.5, std::monostate{}, std::monostate{}}});
        Load(WriteDbf("subset.dbf", Spec({{"CASA", 'N', 5, 1}, {"DataDoc", 'D', 8}, {"TIPDOC", 'C', 20}}), recs));
        QVERIFY2(Boxes().shown.empty(), qPrintable(Boxes().Texts().join('|')));
        // The fourth result column joins seven null checks with "and", so a single "t" says that
        // all the columns absent from the file are null in that row.
        const auto r = u_frmLogIn->ConQulPg.Execute(
            "select casa, datadoc, tipdoc, nrdoc is null and explicatii is null and valincas is null and "
            "valplata is null and proctva is null and valtva is null and comision is null from tempvekdoc order by "
            "ctid",
            {});
        QCOMPARE(r.Rows(), 5);
        QCOMPARE(r.Text(3, 0), std::string_view("2"));
        QCOMPARE(r.Text(3, 2), std::string_view("ABCDEFGHIJKLMNO"));
        QCOMPARE(r.Text(4, 0), std::string_view("4"));
        QVERIFY(r.IsNull(4, 1));  // a blank date is null
        QVERIFY(r.IsNull(4, 2));  // a blank text is null too
        for (int i = 0; i < 5; ++i) QCOMPARE(r.Text(i, 3), std::string_view("t"));
        // The grid shows the cut text as well, so the cache agrees with the table and does not
        // keep the 20 characters of the file.
        QCOMPARE(Cell(3, "tipdoc"), QString("ABCDEFGHIJKLMNO"));
        QCOMPARE(Cell(4, "datadoc"), QString());
    }

    void blankTextsLoadAsNullIntoEveryKindOfColumnAndLongNumbersKeepEveryDigit() {
        // Writers that keep numbers and dates in text fields leave them blank when there is none.
        const auto spec = Spec({{"CASA", 'C', 5},
                                {"DATADOC", 'C', 10},
                                {"TIPDOC", 'C', 15},
                                {"VALINCAS", 'C', 12},
                                {"NRDOC", 'N', 20},
                                {"COMISION", 'N', 20}});
        const std::int64_t longNumber = 1234567890123456789;  // past the 53 bits a double keeps
        // Empty strings and strings of blanks are mixed on purpose, over a number, a date, a text
        // and an amount column: all four must come out as null instead of failing to convert.
        Load(WriteDbf("blanks.dbf", spec,
                      {{{std::string(), std::string("  "), std::string(), std::string(" "), longNumber,
                         std::int64_t(9007199254740993)}}}));
        QVERIFY2(Boxes().shown.empty(), qPrintable(Boxes().Texts().join('|')));
        // comision is compared inside the server, so the result does not depend on how a float8 is
        // printed.
        const auto r = u_frmLogIn->ConQulPg.Execute(
            "select casa is null, datadoc is null, tipdoc is null, valincas is null, nrdoc, comision = "
            "9007199254740992::float8 "
            "from tempvekdoc",
            {});
        QCOMPARE(r.Rows(), 1);
        for (int c = 0; c < 4; ++c) QCOMPARE(r.Text(0, c), std::string_view("t"));
        QCOMPARE(r.Text(0, 4), std::string_view("1234567890123456789"));
        // A float8 column gets the correctly rounded value: 2^53 + 1 rounds to even.
        QCOMPARE(r.Text(0, 5), std::string_view("t"));
        QCOMPARE(Cell(0, "nrdoc"), QString("1234567890123456789"));
    }

    // CASA does have a column, so this also checks that one matching field is not enough. The
    // names are settled before the first record is copied, which is why the grid is empty as well
    // as the table.
    void aFieldWithoutAColumnStopsTheLoadBeforeAnyRow() {
        Load(WriteDbf("extra.dbf", Spec({{"CASA", 'N', 5}, {"CASIER", 'C', 10}}),
                      {{{std::int64_t(1), std::string("Ion")}}, {{std::int64_t(2), std::string("Ana")}}}));
        QCOMPARE(Boxes().Texts(), QStringList{"dsTempDoc: Field 'CASIER' not found."});
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 0);
        QCOMPARE(RowsInTempDoc(), 0LL);
        QCOMPARE(LoadErrors, 0);
        QCOMPARE(Screen::Cursor(), crDefault);
    }

    void aRefusedRowRollsBackTheWholeApplyAndKeepsEveryRowOnShow() {
        auto& c = u_frmLogIn->ConQulPg;
        TraceSpy spy(c);
        // Once the table exists, make the server refuse one document number and count the inserts it runs.
        spy.WhenTempDocOpens([](kelvo::db::SQLConnection& c) {
            // nextval is not undone by a rollback, so the sequence still tells how many inserts
            // the server ran after the transaction is gone. A counter kept in a table would be
            // rolled back with the rows.
            c.ExecuteDirect("create temp sequence seen");
            c.ExecuteDirect(
                "create function pg_temp.seen() returns trigger language plpgsql as "
                "$$ begin perform nextval('pg_temp.seen'); return new; end $$");
            c.ExecuteDirect(
                "create trigger seen before insert on tempvekdoc for each row execute function pg_temp.seen()");
            // The check can be added without trouble because the table is still empty at this
            // point. It refuses just the one document number that the loop below plants.
            c.ExecuteDirect("alter table tempvekdoc add constraint fara_refuz check (nrdoc <> 'REFUZAT')");
        });
        std::vector<dbfw::Record> recs;
        for (int i = 0; i < 10000; ++i) {
            recs.push_back(dbfw::CashDeskRecord(static_cast<std::uint64_t>(i)));
            // Index 4999 is the 5000th record, so about half of the file comes before the refused
            // row and half after it. Cell 3 is the document number the check looks at.
            if (i == 4999) recs.back().cells[3] = std::string("REFUZAT");
        }
        Load(WriteDbf("refused.dbf", dbfw::CashDeskSpec(), recs));
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Message);
        QVERIFY2(Boxes().shown[0].text.contains("fara_refuz"), qPrintable(Boxes().shown[0].text));
        QCOMPARE(LoadErrors, 1);
        // All 10000 rows stay in the grid although the table holds none: the rollback affects the
        // server and not the cache.
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 10000);
        QCOMPARE(RowsInTempDoc(), 0LL);
        // A before-row trigger fires before the check is tested, so the refused row is counted:
        // 4999 good rows plus that one make 5000. A larger number would mean that the apply went
        // on after the refusal.
        QCOMPARE(c.Execute("select last_value from pg_temp.seen", {}).Text(0, 0), std::string_view("5000"));
        QVERIFY(Inserts(spy) >= 5000);
        QCOMPARE(Screen::Cursor(), crDefault);
        // "Importa" now refuses, and changes nothing.
        QTest::mouseClick(Form1->Button2, Qt::LeftButton);
        QCOMPARE(Boxes().shown.back().text, QString("Rezolvati intai erorile si apoi reincercati!"));
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 10000);
    }

    // The sizes differ so that leftovers would show: rows added to the old ones would give 37
    // instead of 7, and the repeated load would give 14.
    void twoLoadsInARowLeaveOnlyTheSecondFilesRows() {
        Load(CashDeskFile("first.dbf", 30, 1));
        Load(CashDeskFile("second.dbf", 7, 2));
        QVERIFY(Boxes().shown.empty());
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 7);
        QCOMPARE(RowsInTempDoc(), 7LL);
        // The same file again: its rows once.
        Load(Form1->Edit1->text());
        QCOMPARE(RowsInTempDoc(), 7LL);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 7);
    }

    void anEmptyPathBoxFailsAtTheOpenWithTheTableCreatedEmpty() {
        // Fills the table first, so that the zero rows checked below prove that the failed load
        // emptied it and not that nothing had ever been there.
        Load(CashDeskFile("before.dbf", 3));
        Load("");
        QCOMPARE(Boxes().Texts(), QStringList{"dsSursa: Missing TableName property."});
        QCOMPARE(RowsInTempDoc(), 0LL);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 0);
        QCOMPARE(LoadErrors, 0);
        QCOMPARE(Screen::Cursor(), crDefault);
    }

    void aFileThatIsNotADbaseTableGivesTheReadersError() {
        // Writes a valid table just to get a usable path, then replaces its contents with text.
        const QString path = WriteDbf("x.dbf", Spec({{"CASA", 'N', 5}}), {});
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("this is plain text, not a table\n");
        f.close();
        Load(path);
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        // Checks for the path alone, so the reader is free to word the rest of its message
        // differently.
        QVERIFY2(Boxes().shown[0].text.contains(path), qPrintable(Boxes().shown[0].text));
        QCOMPARE(RowsInTempDoc(), 0LL);
    }

    // A program that takes no lock (plain cp, a cash desk re-exporting) changes the file once the load has
    // opened it: the load ends with an error naming the file, nothing is applied, and the window goes on.
    void aFileChangedDuringTheLoadEndsItWithAClearErrorAndAppliesNothing() {
        struct Case {
            const char* what;
            // Returns void so that lambdas of either shape fit: the bool that QFile::resize
            // returns is dropped.
            std::function<void(const QString&)> change;
        };
        const std::vector<Case> cases = {
            {"cut short", [](const QString& path) { QFile(path).resize(QFileInfo(path).size() / 3); }},
            {"copied over",
             [](const QString& path) {
                 // Opening with Truncate rewrites the same file on disk, as cp does, so the table
                 // that is already open sees the change. Replacing the file by a rename would
                 // leave that table reading the old contents.
                 QFile f(path);
                 // Inside a lambda QVERIFY records the failure but returns from the lambda alone;
                 // the load then carries on.
                 QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                 QFile other(CashDeskFile("other.dbf", 5, 3));
                 QVERIFY(other.open(QIODevice::ReadOnly));
                 f.write(other.readAll());
             }},
        };
        for (const Case& c : cases) {
            // Both cases run in one test function and so share one program. Without this the
            // second case would also count the boxes of the first.
            Boxes().shown.clear();
            const QString path = CashDeskFile("changing.dbf", 30000);
            TraceSpy spy(u_frmLogIn->ConQulPg);
            bool changed = false;
            // The source is open and checked by now; its records are read next.
            spy.WhenTempDocOpens([&](kelvo::db::SQLConnection&) {
                changed = true;
                c.change(path);
            });
            Load(path);
            // Shows that the hook really ran. Otherwise a failure below could just mean that the
            // file was never touched.
            QVERIFY2(changed, c.what);
            QCOMPARE(Boxes().shown.size(), std::size_t(1));
            QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
            QVERIFY2(Boxes().shown[0].text.startsWith(path + ": the file changed while it was being read"),
                     qPrintable(Boxes().shown[0].text));
            QCOMPARE(LoadErrors, 0);
            QCOMPARE(RowsInTempDoc(), 0LL);
            QCOMPARE(Screen::Cursor(), crDefault);
            // The window goes on: the next load works.
            spy.onText = nullptr;
            Load(CashDeskFile("after.dbf", 4));
            // Still the one box from the failed load, so the good load added none.
            QCOMPARE(Boxes().shown.size(), std::size_t(1));
            QCOMPARE(LoadErrors, 0);
            QCOMPARE(RowsInTempDoc(), 4LL);
        }
    }

    void theFileStaysLockedFromTheLoadUntilTheNextClose() {
        const QString path = CashDeskFile("locked.dbf", 2);
        Load(path);
        kelvo::db::dbf::Table other("other");
        other.TableName = path.toStdString();
        // The lock holds even against a second table object in the same process, which lets the
        // test check it without starting another program.
        QVERIFY_THROWS_EXCEPTION(kelvo::db::DbError, other.Open());
        // A nullopt answer stands for a dialog that was cancelled.
        Dialogs().answers = {std::nullopt};
        QTest::mouseClick(Form1->Button3, Qt::LeftButton);  // "Alege fisier", cancelled
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 0);         // the grid empties all the same
        QCOMPARE(Form1->Edit1->text(), path);
        // This same call threw while the grid held the file, so opening now proves that the close
        // released the lock. It is closed again at once because the load below needs the file for
        // itself.
        other.Open();
        other.Close();
        Load(path);  // loads the same file again
        QCOMPARE(RowsInTempDoc(), 2LL);
    }

    void aLostConnectionDuringTheApplyCommitsNothingAndLeavesTheWindowUsable() {
        auto& c = u_frmLogIn->ConQulPg;
        TraceSpy spy(c);
        const int pid = c.BackendPid();
        bool killed = false;
        // Ends the server session at the 200th of 2000 inserts, when the transaction is open and
        // partly filled. The flag keeps it to one kill, and it is set first so that a trace text
        // arriving during the kill cannot start another.
        spy.onText = [&](const std::string& t) {
            if (!killed && Lower(t).rfind("execute: insert", 0) == 0 && Inserts(spy) == 200) {
                killed = true;
                kelvo::test::TerminateBackend(pid);
            }
        };
        Load(CashDeskFile("lost.dbf", 2000));
        QVERIFY(killed);
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
        // A lost connection is not counted as a refused row, so LoadErrors stays at 0.
        QCOMPARE(LoadErrors, 0);
        QCOMPARE(Screen::Cursor(), crDefault);
        QCoreApplication::processEvents();              // what the error box's own loop does
        // All 2000 rows and not about 200: the cache is filled from the whole file before the
        // apply starts, so a break in the apply takes nothing from the grid.
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 2000);  // the rows copied so far stay on show
        // Nothing of the load reached the database (the session and its table are gone), and the next
        // load reports the lost server again instead of hanging.
        QVERIFY_THROWS_EXCEPTION(kelvo::db::DbError, RowsInTempDoc());
        Load(Form1->Edit1->text());
        QCOMPARE(Boxes().shown.size(), std::size_t(2));
        // The second load empties the grid before it meets the dead connection, so the old rows
        // are not left to pass for the new load's.
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 0);
    }

    void messagesThatWaitedDuringTheLoadAreHandledOnceAtItsEnd() {
        const QString path = CashDeskFile("queued.dbf", 20);
        int runs = 0;
        // Starts at a value that a finished load would not leave, so the 0 checked below must have
        // been written by the queued call.
        int loadErrorsSeen = -1;
        bool tableFilledWhenRun = false;
        // A queued call waits in the event queue until some event loop handles it. The test runs
        // none itself, so the call must be handled within Load, and that is also why it may
        // capture locals by reference.
        QMetaObject::invokeMethod(
            Form1,
            [&] {
                ++runs;
                loadErrorsSeen = LoadErrors;
                // Asks for the full count at the moment the call runs. If messages were handled
                // while records were still being copied, it would find fewer than 20.
                tableFilledWhenRun = Form1->dsTempDoc.RecordCount() == 20;
            },
            Qt::QueuedConnection);
        Load(path);
        QCOMPARE(runs, 1);
        QVERIFY(tableFilledWhenRun);
        QCOMPARE(loadErrorsSeen, 0);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 20);
    }

    void aChosenNameThatDiffersOnlyInTheCaseOfItsExtensionLoadsTheRealFile() {
        // The dialog appends "DBF" to a typed "casa"; the file on disk is casa.dbf.
        const QString real = CashDeskFile("casa.dbf", 4);
        // chopped(3) drops "dbf", so casa.dbf is asked for as casa.DBF, a name that does not exist
        // where file names are told apart by case.
        const QString chosen = real.chopped(3) + "DBF";
        Dialogs().answers = {chosen};
        QTest::mouseClick(Form1->Button3, Qt::LeftButton);
        QCOMPARE(Form1->Edit1->text(), chosen);  // the box shows what the dialog returned
        QTest::mouseClick(Form1->Button1, Qt::LeftButton);
        QVERIFY2(Boxes().shown.empty(), qPrintable(Boxes().Texts().join('|')));
        QCOMPARE(RowsInTempDoc(), 4LL);
        // The real file is the one held open.
        kelvo::db::dbf::Table other("other");
        other.TableName = real.toStdString();
        QVERIFY_THROWS_EXCEPTION(kelvo::db::DbError, other.Open());
    }

    // The path asked for ends in DBF and matches neither file exactly, so there is no ground to
    // prefer one. The test needs a file system that tells case apart, or the second file would
    // overwrite the first.
    void twoFilesThatDifferOnlyInTheCaseOfTheExtensionAreAnErrorNamingThem() {
        const QString lower = CashDeskFile("doua.dbf", 2);
        const QString mixed = CashDeskFile("doua.Dbf", 3);
        Load(lower.chopped(3) + "DBF");
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
        QVERIFY2(Boxes().shown[0].text.contains(lower) && Boxes().shown[0].text.contains(mixed),
                 qPrintable(Boxes().shown[0].text));
        QCOMPARE(RowsInTempDoc(), 0LL);
        QCOMPARE(LoadErrors, 0);
        QCOMPARE(Screen::Cursor(), crDefault);
    }

    void theCurrentRowIsInViewAfterALoad_data() {
        // Qt Test runs the test function below once for each row added here and hands it the value
        // through QFETCH.
        QTest::addColumn<int>("records");
        QTest::newRow("fewer than the grid shows") << 5;
        QTest::newRow("many more") << 500;
    }
    void theCurrentRowIsInViewAfterALoad() {
        QFETCH(int, records);
        Load(CashDeskFile("inview.dbf", records));
        auto& grid = *Form1->DBGrid1;
        // Keeps handling events until the current index is valid, so the grid may set it from an
        // event after the load has returned.
        QTRY_VERIFY(grid.currentIndex().isValid());
        const int current = grid.currentIndex().row();
        // Asks for the whole cell to lie inside the viewport; a row that is half cut off at the
        // edge fails.
        QVERIFY2(grid.viewport()->rect().contains(grid.visualRect(grid.currentIndex())),
                 qPrintable(QString("current row %1, first row shown %2").arg(current).arg(grid.rowAt(0))));
        // RecNo and the model's row are compared with no offset, so both count from 0 here.
        QCOMPARE(Form1->dsTempDoc.RecNo(), current);
        QVERIFY(!Form1->dsouTempDoc.headerData(current, Qt::Vertical, Qt::DisplayRole).toString().isEmpty());
    }

    void theTitlesUseTheWindowsFontAndTheCurrentColumnsIsNotBold() {
        Load(CashDeskFile("titles.dbf", 3));
        auto& grid = *Form1->DBGrid1;
        QHeaderView& titles = *grid.horizontalHeader();
        QCOMPARE(titles.font(), Form1->font());
        // The title of column 0 looks the same whether its column is current or not.
        const auto titleOfFirstColumn = [&] {
            // Takes the pixels of the title of column 0 alone. Comparing images also catches bold
            // or highlighting that is applied while painting and would not show in font().
            return titles.grab(QRect(titles.sectionViewportPosition(0), 0, titles.sectionSize(0), titles.height()))
                .toImage();
        };
        // Both positions are in row 1, so the current column is all that differs between the two
        // images.
        grid.setCurrentIndex(Form1->dsouTempDoc.index(1, 3));
        const QImage elsewhere = titleOfFirstColumn();
        grid.setCurrentIndex(Form1->dsouTempDoc.index(1, 0));
        QCOMPARE(titleOfFirstColumn(), elsewhere);
    }

    void gridEditsStayInTheCacheAndAreDroppedAtTheNextClose() {
        Load(CashDeskFile("edit.dbf", 3));
        auto& grid = *Form1->DBGrid1;
        QVERIFY(Form1->dsouTempDoc.setData(Form1->dsouTempDoc.index(0, 2), "MODIFICAT", Qt::EditRole));
        QCOMPARE(Cell(0, "tipdoc"), QString("MODIFICAT"));
        // Asks the server itself: the edit shows in the grid, but no row of the table may have it.
        QCOMPARE(
            u_frmLogIn->ConQulPg.Execute("select count(*) from tempvekdoc where tipdoc = 'MODIFICAT'", {}).Text(0, 0),
            std::string_view("0"));
        // A value its column cannot take is refused with the column's name.
        QVERIFY(!Form1->dsouTempDoc.setData(Form1->dsouTempDoc.index(0, 0), "abc", Qt::EditRole));
        QCOMPARE(Boxes().shown.back().text, QString("Invalid value for field 'casa'"));  // no stop after a quote
        // Deleting asks first; "no" keeps the row.
        grid.setFocus();
        grid.setCurrentIndex(Form1->dsouTempDoc.index(1, 0));
        // The answers are used in order: the first Ctrl+Delete gets "no" and leaves 3 rows, the
        // second gets "yes" and leaves 2.
        Boxes().answers = {false, true};
        QTest::keyClick(&grid, Qt::Key_Delete, Qt::ControlModifier);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 3);
        QCOMPARE(Boxes().shown.back().kind, BoxKind::Confirm);
        QTest::keyClick(&grid, Qt::Key_Delete, Qt::ControlModifier);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 2);
        // A new row left untouched goes when the grid loses the focus.
        grid.setCurrentIndex(Form1->dsouTempDoc.index(1, 0));
        // Down on the last row, index 1 of 2, adds a new row below it, which the vertical header
        // marks with a star.
        QTest::keyClick(&grid, Qt::Key_Down);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 3);
        QCOMPARE(Form1->dsouTempDoc.headerData(2, Qt::Vertical, Qt::DisplayRole).toString(), QString("*"));
        Form1->Edit1->setFocus();
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 2);
        // Still the 3 rows of the load after an edit, a delete and an added row, so none of these
        // reached the server.
        QCOMPARE(RowsInTempDoc(), 3LL);
        Dialogs().answers = {std::nullopt};
        QTest::mouseClick(Form1->Button3, Qt::LeftButton);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 0);
        // No columns either: the dataset is closed and not just emptied, so the edits went with
        // its cache.
        QCOMPARE(Form1->dsouTempDoc.columnCount(), 0);
    }

private:
    // Held by pointer because the program has to be built and destroyed around each test while the
    // test object itself lives for the whole run.
    std::unique_ptr<ProgramUnderTest> program_;
};

// The moc include that follows is needed because a class with Q_OBJECT is defined in this source
// file; without it the class's meta-object code would be missing at link time.
QTEST_MAIN(LoadTest)
#include "tst_load.moc"
