// "Importa" and the whole road through the real windows.
#include "AppTest.h"
#include "Main.h"
#include "Memo.h"
#include "U_frmImportVek.h"
#include "tests/support/PgTestEnv.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace kelvo::app;
using namespace kelvo::apptest;
using kelvo::test::AdminQuery;
using kelvo::test::CountDocuments;
using kelvo::test::ScopedOperator;
using kelvo::test::UniqueName;

namespace {

// The click is delivered synchronously, so the button's handler has finished, boxes included, when
// this returns.
void Click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

const QString kSuccess = "S-au importat datele !";

// What the window looked like while a box was up.
struct AtBox {
    // The defaults are values that no check expects, so a box that never came up fails the
    // comparison. The table count starts at -2 because RowsInTempDoc() already uses -1 for a
    // missing table.
    int gridRows = -1;
    long long tableRows = -2;
    int cursor = 99;
};

}  // namespace

// Tests that import rows create an operator with a unique name and count documents by that issuer,
// so rows left by other runs do not change the counts.
class ImportTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { InitTestProcess(); }

    void theWholeRoadImportsTheFileForTheLoggedInIssuer() {
        ScopedOperator op(UniqueName("Drum"), "parola-drum");
        const QString name = QString::fromStdString(op.Name());
        WriteConfig(TestHost(), TestPassword());
        ProgramUnderTest program;
        const QString path = CashDeskFile("road.dbf", 25, 7);
        Dialogs().answers = {path};
        AtBox atSuccess;
        // Samples the window while the success box is still up. The grid and the table must then
        // hold all 25 rows under the hourglass; the same grid and cursor are checked again at the
        // end, when the clean-up has emptied one and reset the other.
        Boxes().onShow = [&](const BoxRequest& b) {
            if (b.text == kSuccess) atSuccess = {Form1->dsouTempDoc.rowCount(), RowsInTempDoc(), Screen::Cursor()};
        };
        QStringList log;
        long long imported = -1;
        // The import window is modal, so the three clicks, choose, load and import, have to run
        // inside the callback. What the later checks need is copied out there.
        QVERIFY(PressOk(name, "parola-drum", [&] {
            Click(Form1->Button3);
            Click(Form1->Button1);
            Click(Form1->Button2);
            log = LogLines();
            imported = CountDocuments(op.Name());
            kelvo::db::dbf::Table again("again");
            again.TableName = path.toStdString();
            again.Open();  // released by the import's clean-up
        }));

        QCOMPARE(Boxes().Texts(), QStringList{kSuccess});
        QCOMPARE(atSuccess.gridRows, 25);
        QCOMPARE(atSuccess.tableRows, 25LL);
        QCOMPARE(atSuccess.cursor, crHourGlass);
        // The list is compared whole, so the load before the import must have left no line of its
        // own in the memo.
        QCOMPARE(log, (QStringList{
                          QString("Import documente casa pentru emitentul \"%1\": 25 randuri in tempvekdoc").arg(name),
                          QString("Import incheiat pentru emitentul \"%1\": 25 randuri importate, 0 randuri respinse")
                              .arg(name)}));
        QCOMPARE(imported, 25LL);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 0);
        QCOMPARE(Screen::Cursor(), crDefault);
        // The values arrived as the file holds them.
        const auto first = kelvo::dbfwrite::CashDeskRecord(0, 7);
        // The file was made with the same 7, so record 0 built above equals its first record. Rows
        // are numbered from 1 in nr_rand but from 0 in the generator. Cell 0 is the integer casa
        // and cell 3 the text nrdoc.
        const auto row = AdminQuery(
            "select casa, nrdoc, valincas from kelvo.documente_casa where emitent = $1 "
            "and nr_rand = 1",
            {op.Name()});
        QCOMPARE(row.At(0, "casa").value(), std::to_string(std::get<std::int64_t>(first.cells[0])));
        QCOMPARE(row.At(0, "nrdoc").value(), std::get<std::string>(first.cells[3]));
    }

    // Both roads end with no tempvekdoc in the session: in the first it was never created, in the
    // second the successful import dropped it.
    void anImportWithoutATableReportsTheServerErrorAfterTheCleanUp_data() {
        QTest::addColumn<QString>("road");
        QTest::newRow("before any load") << "none";
        QTest::newRow("second import without a load") << "twice";
    }
    void anImportWithoutATableReportsTheServerErrorAfterTheCleanUp() {
        QFETCH(QString, road);
        ScopedOperator op(UniqueName("FaraTabela"), "p");
        ProgramUnderTest program;
        ConnectAndShow(QString::fromStdString(op.Name()), "p");
        if (road == "twice") {
            Load(CashDeskFile("twice.dbf", 3));
            Click(Form1->Button2);
            QCOMPARE(Boxes().Texts(), QStringList{kSuccess});
            // Forgets the success box, so that index 0 below is the box of the second import.
            Boxes().shown.clear();
            Boxes().cursorWhenShown.clear();
        }
        // A marker: it must be gone afterwards, which shows that the import empties the memo even
        // when it then fails.
        Form1->Memo1->Lines.Add("old line");
        AtBox atError;
        // Only the grid and the cursor are sampled; the 0 merely fills the place of the table
        // count.
        Boxes().onShow = [&](const BoxRequest&) { atError = {Form1->dsouTempDoc.rowCount(), 0, Screen::Cursor()}; };
        Click(Form1->Button2);
        QCOMPARE(Boxes().Texts(), QStringList{"Tabela temporara tempvekdoc nu exista in aceasta sesiune."});
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
        // Unlike the success box, the error box comes after the clean-up, so the cursor is already
        // back to normal while it is up.
        QCOMPARE(atError.cursor, crDefault);
        QCOMPARE(atError.gridRows, 0);
        QVERIFY(!LogLines().contains("old line"));
        QCOMPARE(LoadErrors, 0);
        // The failed import neither adds nor removes anything: on the second road the 3 documents
        // of the first import remain.
        QCOMPARE(CountDocuments(op.Name()), road == "twice" ? 3LL : 0LL);
    }

    void anImportAfterALoadThatFailedBeforeItsApplyRunsOnTheEmptyTable() {
        ScopedOperator op(UniqueName("Gol"), "p");
        ProgramUnderTest program;
        ConnectAndShow(QString::fromStdString(op.Name()), "p");
        kelvo::dbfwrite::TableSpec spec;
        // CASA is a known field, NECUNOSCUT is not. The load stops at the unknown name after the
        // table has been created but before any row is sent, so the import finds an empty table
        // and succeeds with 0 rows.
        spec.fields = {{"CASA", 'N', 5}, {"NECUNOSCUT", 'C', 4}};
        Load(WriteDbf("badfield.dbf", spec, {{{std::int64_t(1), std::string("x")}}}));
        QCOMPARE(Boxes().Texts(), QStringList{"dsTempDoc: Field 'NECUNOSCUT' not found."});
        Click(Form1->Button2);
        QCOMPARE(Boxes().Texts().last(), kSuccess);
        QVERIFY(LogLines().last().contains("0 randuri importate"));
        QCOMPARE(CountDocuments(op.Name()), 0LL);
    }

    void aLoadThatFailsBeforeItsApplyClearsTheRefusalOfTheLoadBefore() {
        ScopedOperator op(UniqueName("DupaRefuz"), "p");
        ProgramUnderTest program;
        ConnectAndShow(QString::fromStdString(op.Name()), "p");
        TraceSpy spy(u_frmLogIn->ConQulPg);
        // The constraint can be added only once the temporary table exists, hence the hook on its
        // opening. It makes the server refuse one chosen record while the rest of the load goes
        // its normal way.
        spy.WhenTempDocOpens([](kelvo::db::SQLConnection& c) {
            c.ExecuteDirect("alter table tempvekdoc add constraint fara_refuz check (nrdoc <> 'REFUZAT')");
        });
        std::vector<kelvo::dbfwrite::Record> recs{kelvo::dbfwrite::CashDeskRecord(0),
                                                  kelvo::dbfwrite::CashDeskRecord(1)};
        // Cell 3 is nrdoc, the column the constraint tests, so of the two records only the second
        // is refused and LoadErrors becomes 1.
        recs[1].cells[3] = std::string("REFUZAT");
        Load(WriteDbf("refused.dbf", kelvo::dbfwrite::CashDeskSpec(), recs));
        QCOMPARE(LoadErrors, 1);
        kelvo::dbfwrite::TableSpec spec;
        spec.fields = {{"CASA", 'N', 5}, {"NECUNOSCUT", 'C', 4}};
        Load(WriteDbf("badfield.dbf", spec, {{{std::int64_t(1), std::string("x")}}}));
        // Only the last box is compared, since the load with the refusal may have left boxes
        // before it.
        QCOMPARE(Boxes().Texts().last(), QString("dsTempDoc: Field 'NECUNOSCUT' not found."));
        Boxes().shown.clear();
        Click(Form1->Button2);
        QCOMPARE(Boxes().Texts(), QStringList{kSuccess});
        // Zero rows in the table and zero refused: neither the rows nor the refusal of the first
        // load may show in the second one's import.
        QCOMPARE(
            LogLines(),
            (QStringList{QString("Import documente casa pentru emitentul \"%1\": 0 randuri in tempvekdoc")
                             .arg(op.Name().c_str()),
                         QString("Import incheiat pentru emitentul \"%1\": 0 randuri importate, 0 randuri respinse")
                             .arg(op.Name().c_str())}));
    }

    void anImportAfterChoosingAnotherFileImportsTheRowsOfTheLastLoad() {
        ScopedOperator op(UniqueName("Ales"), "p");
        ProgramUnderTest program;
        ConnectAndShow(QString::fromStdString(op.Name()), "p");
        Load(CashDeskFile("loaded.dbf", 10));
        // The two files differ in length, 10 and 4 rows, so the final count tells which one was
        // imported. Choosing a file empties the grid but leaves the loaded table alone.
        Dialogs().answers = {CashDeskFile("chosen.dbf", 4)};
        Click(Form1->Button3);
        QCOMPARE(Form1->dsouTempDoc.rowCount(), 0);
        Click(Form1->Button2);
        QCOMPARE(Boxes().Texts(), QStringList{kSuccess});
        QCOMPARE(CountDocuments(op.Name()), 10LL);
        QCOMPARE(RowsInTempDoc(), -1LL);
    }

    void anIssuerNameWithPunctuationReachesTheFunctionUnchanged() {
        // The quote, the semicolon and the comment mark would each break a statement that had the
        // name pasted into its text. Two documents counted under exactly this name show that it
        // arrived as a plain value.
        ScopedOperator op(UniqueName("O'Hara; drop table x; --"), "p");
        ProgramUnderTest program;
        ConnectAndShow(QString::fromStdString(op.Name()), "p");
        Load(CashDeskFile("punct.dbf", 2));
        Click(Form1->Button2);
        QCOMPARE(Boxes().Texts(), QStringList{kSuccess});
        QCOMPARE(CountDocuments(op.Name()), 2LL);
        QVERIFY(LogLines().first().contains(QString::fromStdString(op.Name())));
    }

    void anUnknownIssuerIsRefusedByTheServerAndNothingIsImported() {
        ProgramUnderTest program;
        // No operator is created for this name, and the process number keeps it from matching an
        // existing one. Connecting and loading still work; the refusal comes only at the import.
        ConnectAndShow("nobody-" + QString::number(QCoreApplication::applicationPid()));
        Load(CashDeskFile("unknown.dbf", 2));
        Click(Form1->Button2);
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
        QVERIFY(Boxes().shown[0].text.startsWith("Emitentul \"nobody-"));
        QCOMPARE(RowsInTempDoc(), -1LL);  // dropped by the clean-up all the same
    }
};

QTEST_MAIN(ImportTest)
#include "tst_import.moc"
