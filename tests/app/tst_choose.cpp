// "Alege fisier" with its dialog, and the session's temporary table.
#include "AppTest.h"
#include "Main.h"
#include "U_frmImportVek.h"
#include "db/dbf/FilesBeside.h"
#include "tests/support/PgTestEnv.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

using namespace kelvo::app;
using namespace kelvo::apptest;
using kelvo::db::DbError;

namespace {

// Written out here on purpose, apart from the program's own constant: this is the text the table must be made by.
const char* const kCreateText =
    "create temp table tempvekdoc ( casa integer, datadoc date, tipdoc varchar(15), nrdoc varchar(40), "
    "explicatii varchar(10), valincas float8, valplata float8, proctva float8, valtva float8, comision float8 ); ";

// Ends in a slash because the initial folder the window hands to the dialog does too.
QString ExeFolder() { return QFileInfo(QCoreApplication::applicationFilePath()).absolutePath() + u'/'; }

void Touch(const QString& path) {
    QFile f(path);
    // A failed check is recorded but returns only from this helper, not from the test that called
    // it.
    QVERIFY(f.open(QIODevice::WriteOnly));
}

// Presses "Alege fisier"; inside Qt's own dialog types the name and accepts it (or cancels when the name
// is null).
void ChooseInRealDialog(const QString& name, QString* seenFolder = nullptr) {
    // Queued before the click below, which blocks in the dialog's own loop. The name is captured
    // by value, and seenFolder still points to the caller's string.
    const InNextLoop answer([=] {
        QFileDialog* dlg = nullptr;
        // Whatever happens here, the dialog goes, or its loop would never end.
        const auto cancel = qScopeGuard([&dlg] {
            // Runs on every way out of the step. After an accepted name the dialog is already
            // hidden, so nothing is rejected; dlg is null when no dialog turned up.
            if (dlg != nullptr && dlg->isVisible()) dlg->reject();
        });
        // The lookup is repeated until the dialog is the active modal widget; a timeout leaves the
        // step here.
        QTRY_VERIFY((dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) != nullptr);
        // Read before the folder is changed below, so it is the one the dialog opened in.
        if (seenFolder != nullptr) *seenFolder = dlg->directory().absolutePath();
        // Only a null name cancels, through the guard above; an empty but non-null one would be
        // typed.
        if (name.isNull()) return;
        // As the operator does it: go to the folder, type the name.
        const QFileInfo typed(name);
        if (typed.isAbsolute()) dlg->setDirectory(typed.absolutePath());
        auto* edit = dlg->findChild<QLineEdit*>("fileNameEdit");
        // The edit is found by the object name it has in Qt's widget dialog. A native dialog has
        // no such child and fails here.
        QVERIFY(edit != nullptr);
        edit->setText(typed.isAbsolute() ? typed.fileName() : name);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    QTest::mouseClick(Form1->Button3, Qt::LeftButton);
    // Without this check a click that opened no dialog would go unnoticed, since the step would
    // simply be dropped.
    QVERIFY(answer.Ran());
}

std::vector<std::string> ColumnsOfTempDoc(kelvo::db::SQLConnection& c) {
    // Positive attnum leaves out the system columns. format_type spells types the server's way, so
    // varchar(15) comes back as character varying(15) and float8 as double precision.
    const auto r = c.Execute(
        "select a.attname || ' ' || format_type(a.atttypid, a.atttypmod) from pg_attribute a "
        "where a.attrelid = 'pg_temp.tempvekdoc'::regclass and a.attnum > 0 and not a.attisdropped order by a.attnum",
        {});
    std::vector<std::string> out;
    for (int i = 0; i < r.Rows(); ++i) out.emplace_back(r.Text(i, 0));
    return out;
}

}  // namespace

// Tests that use the windows each build their own ProgramUnderTest, so scripted answers and the
// remembered file do not pass from one to the next. The tests of file names work on temporary
// folders alone, and need a file system that tells letter case apart. The last two open real
// sessions on the test cluster.
class ChooseTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { InitTestProcess(); }

    void theFirstOpeningStartsInTheProgramsFolderWithTheDbfFilter() {
        ProgramUnderTest program;
        Form1->show();
        // Cancel, so that the test sees only what the window asks for, and the path box has to
        // stay empty.
        Dialogs().answers = {std::nullopt};
        QTest::mouseClick(Form1->Button3, Qt::LeftButton);
        QCOMPARE(Dialogs().calls.size(), std::size_t(1));
        const DialogCall& call = Dialogs().calls[0];
        QCOMPARE(call.initialDir, ExeFolder());
        QVERIFY(call.fileName.isEmpty());
        QCOMPARE(call.filter, QString("dbf|*.dbf"));
        QCOMPARE(call.filterIndex, 1);
        QCOMPARE(call.defaultExt, QString("DBF"));
        QVERIFY(call.title.isEmpty());
        QVERIFY(Form1->Edit1->text().isEmpty());
    }

    void aConfirmedPathReplacesTheBoxAndTheNextOpeningOffersIt() {
        ProgramUnderTest program;
        Form1->show();
        const QString chosen = QString::fromUtf8("/srv/casă de marcat/Ianuarie 2026/KELVO.Dbf");
        // One answer for each of the three openings: a file, Cancel, another file. The paths need
        // not exist, as the scripted dialog hands them over unchecked.
        Dialogs().answers = {chosen, std::nullopt, QString("/b/other.dbf")};
        QTest::mouseClick(Form1->Button3, Qt::LeftButton);
        QCOMPARE(Form1->Edit1->text(), chosen);
        Form1->Edit1->setText("/typed/by/hand.dbf");
        QTest::mouseClick(Form1->Button3, Qt::LeftButton);  // Cancel
        QCOMPARE(Form1->Edit1->text(), QString("/typed/by/hand.dbf"));
        QCOMPARE(Dialogs().calls[1].fileName, chosen);  // the box's text is never handed to the dialog
        QTest::mouseClick(Form1->Button3, Qt::LeftButton);
        // The new answer replaces the text typed by hand, although the dialog was offered the
        // first file.
        QCOMPARE(Form1->Edit1->text(), QString("/b/other.dbf"));
        QCOMPARE(Dialogs().calls[2].fileName, chosen);  // the cancelled opening left it as it was
        QCOMPARE(Dialogs().calls[2].initialDir, ExeFolder());
    }

    void theDialogMatchesDbfFilesInAnyLetterCase() {
        OpenDialog d;
        d.Filter = "dbf|*.dbf";
        const QStringList filters = d.QtNameFilters();
        QCOMPARE(filters.size(), 1);
        QTemporaryDir dir;
        // The last two must not match: d.txt has another extension, and in e.dbf.bak the .dbf is
        // not at the end.
        for (const char* n : {"A.DBF", "b.dbf", "c.Dbf", "d.txt", "e.dbf.bak"}) Touch(dir.filePath(n));
        QCOMPARE(filters[0].section(u'(', 0, 0), QString("dbf "));
        // Takes what follows the opening bracket, drops the closing one and splits at spaces, so
        // "dbf (P Q)" gives the patterns P and Q.
        const QStringList patterns = filters[0].section(u'(', 1).chopped(1).split(u' ');
        QCOMPARE(QDir(dir.path()).entryList(patterns, QDir::Files), (QStringList{"A.DBF", "b.dbf", "c.Dbf"}));
    }

    void qtsDialogAddsTheDefaultExtensionAndOpensWhereTheLastFileWas() {
        ProgramUnderTest program;
        // Takes the place of the scripted dialogs, so Dialogs() is not used in this test. The next
        // ProgramUnderTest installs scripted ones again.
        OpenDialog::SetRunner(std::make_unique<QtFileDialogs>());
        QTemporaryDir dir;
        Touch(dir.filePath("casa.dbf"));
        Form1->show();
        QString firstFolder, secondFolder;
        // No file has this name and it has no extension. The dialog accepts it all the same and
        // adds the default extension in capitals, as the box shows below.
        ChooseInRealDialog(dir.filePath("ianuarie"), &firstFolder);
        QCOMPARE(firstFolder + u'/', ExeFolder());
        QCOMPARE(Form1->Edit1->text(), dir.filePath("ianuarie.DBF"));
        // A bare name is looked up in the folder the dialog opened in, here that of the previous
        // choice. It has an extension already, so none is added.
        ChooseInRealDialog("casa.dbf", &secondFolder);
        QCOMPARE(secondFolder, QDir(dir.path()).absolutePath());
        QCOMPARE(Form1->Edit1->text(), dir.filePath("casa.dbf"));
        // The null name cancels, and the box keeps its path.
        ChooseInRealDialog(QString());
        QCOMPARE(Form1->Edit1->text(), dir.filePath("casa.dbf"));
        // A long path is a valid choice.
        const QString deep = dir.path() + u'/' + QString(120, u'd') + u'/' + QString(120, u'e');
        QVERIFY(QDir().mkpath(deep));
        ChooseInRealDialog(deep + u'/' + QString(60, u'f') + ".dbf");
        QCOMPARE(Form1->Edit1->text(), deep + u'/' + QString(60, u'f') + ".dbf");
        QVERIFY(Form1->Edit1->text().size() > 259);
    }

    // Folder contents (a trailing '/' makes a folder), the name asked for, and the file opened ("!" followed
    // by the names an error must give).
    void aNameThatNamesNoFileFindsTheOneThatDiffersInTheCaseOfItsExtension_data() {
        QTest::addColumn<QStringList>("contents");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("opened");
        // Both spellings exist, and the one asked for is taken without looking at the other.
        QTest::newRow("exact name wins") << QStringList{"casa.DBF", "casa.dbf"} << "casa.DBF"
                                         << "casa.DBF";
        QTest::newRow("lower-case extension") << QStringList{"casa.dbf"} << "casa.DBF"
                                              << "casa.dbf";
        QTest::newRow("mixed-case extension") << QStringList{"casa.Dbf"} << "casa.dbf"
                                              << "casa.Dbf";
        // Only the part after the last point may differ in case; "casa.ian" has to match as it
        // stands.
        QTest::newRow("two points") << QStringList{"casa.ian.dbf"} << "casa.ian.DBF"
                                    << "casa.ian.dbf";
        // The stem differs in case, so CASA.dbf is no candidate and the name comes back as asked.
        QTest::newRow("stem in other case") << QStringList{"CASA.dbf"} << "casa.DBF"
                                            << "casa.DBF";
        QTest::newRow("nothing beside it") << QStringList{"alta.dbf"} << "casa.DBF"
                                           << "casa.DBF";
        QTest::newRow("other extension") << QStringList{"casa.dbf.bak", "casa.dbt"} << "casa.DBF"
                                         << "casa.DBF";
        QTest::newRow("no extension asked") << QStringList{"casa.dbf"} << "casa"
                                            << "casa";
        // The trailing slash creates a folder, which does not count as a match, so the name stays
        // as asked.
        QTest::newRow("a folder is no file") << QStringList{"casa.dbf/"} << "casa.DBF"
                                             << "casa.DBF";
        // Something with exactly the asked name exists, even though it is a folder, so the file
        // casa.dbf beside it is not taken.
        QTest::newRow("an existing folder is left as asked") << QStringList{"casa.DBF/", "casa.dbf"} << "casa.DBF"
                                                             << "casa.DBF";
        // Two files match and neither is preferred, so an error is expected. The folder casa.DBf
        // is not listed. The names come in byte order, where D sorts before d.
        QTest::newRow("two candidates") << QStringList{"casa.dbf", "casa.Dbf", "casa.DBf/"} << "casa.DBF"
                                        << "!casa.Dbf|casa.dbf";
    }
    void aNameThatNamesNoFileFindsTheOneThatDiffersInTheCaseOfItsExtension() {
        QFETCH(QStringList, contents);
        QFETCH(QString, asked);
        QFETCH(QString, opened);
        QTemporaryDir dir;
        for (const QString& entry : contents) {
            if (entry.endsWith(u'/'))
                QVERIFY(QDir(dir.path()).mkdir(entry.chopped(1)));
            else
                Touch(dir.filePath(entry));
        }
        const std::string path = dir.filePath(asked).toStdString();
        if (!opened.startsWith(u'!')) {
            QCOMPARE(QString::fromStdString(kelvo::db::dbf::ResolveTableFileName(path)), dir.filePath(opened));
            return;
        }
        try {
            kelvo::db::dbf::ResolveTableFileName(path);
            // Reached only when nothing was thrown. It records the failure and returns, so the
            // handler below is not entered.
            QFAIL("no error for more than one candidate");
        } catch (const DbError& e) {
            const QString text = QString::fromUtf8(e.what());
            // Only the start and the end of the message are compared, which leaves the wording
            // between them free.
            QVERIFY2(text.startsWith("Cannot open " + dir.filePath(asked) + ": "), qPrintable(text));
            // For "!casa.Dbf|casa.dbf", mid(1) drops the mark and the first section is casa.Dbf.
            // The second section lies after the bar, so the mark does not touch it.
            QVERIFY2(text.endsWith(": " + dir.filePath(opened.mid(1).section(u'|', 0, 0)) + ", " +
                                   dir.filePath(opened.section(u'|', 1))),
                     qPrintable(text));
        }
    }

    void emptyMissingFolderAndRelativeNamesAreLeftToTheOpen_data() {
        QTest::addColumn<QString>("asked");
        QTest::newRow("empty") << "";
        QTest::newRow("missing folder") << "/nonexistent/folder/casa.DBF";
        QTest::newRow("relative, nothing there") << "nonexistent-casa.DBF";
    }
    void emptyMissingFolderAndRelativeNamesAreLeftToTheOpen() {
        QFETCH(QString, asked);
        // The name must come back unchanged and without an exception, even when its folder does
        // not exist.
        QCOMPARE(QString::fromStdString(kelvo::db::dbf::ResolveTableFileName(asked.toStdString())), asked);
    }

    void aRelativeNameKeepsItsFolderSpelling() {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        Touch(dir.filePath("sub/casa.dbf"));
        const QString before = QDir::currentPath();
        // A relative name is resolved against the current folder, which belongs to the whole
        // process.
        QVERIFY(QDir::setCurrent(dir.path()));
        const std::string found = kelvo::db::dbf::ResolveTableFileName("sub/casa.DBF");
        // Put back before the result is compared, because a failing QCOMPARE returns at once and
        // would leave later tests in the wrong folder.
        QVERIFY(QDir::setCurrent(before));
        QCOMPARE(QString::fromStdString(found), QString("sub/casa.dbf"));
    }

    void theTemporaryTableIsCreatedWithItsTenColumnsAndDroppedAgain() {
        ProgramUnderTest program;
        // Without a password only the connection is opened and the login query is skipped; making
        // the temporary table does not need it.
        ConnectAndShow("x");
        auto& c = u_frmLogIn->ConQulPg;
        std::vector<std::string> sent;
        // Declared after the program and the vector, so it is destroyed before the connection it
        // is registered with and the texts its handler writes to.
        kelvo::db::SQLMonitor spy;
        spy.SetSQLConnection(&c);
        spy.OnLogTrace = [&](kelvo::db::SQLMonitor&, const kelvo::db::SQLTRACEDesc* d) {
            sent.emplace_back(kelvo::db::TraceText(*d));
        };
        spy.SetActive(true);
        try {
            // A new session has no such table yet, so the drop must fail, and the exception must
            // carry the server's message with nothing added.
            DropTempDoc();
            QFAIL("dropped a table that does not exist");
        } catch (const DbError& e) {
            QCOMPARE(QString(e.what()), QString("table \"tempvekdoc\" does not exist"));
        }
        CreateTempDoc();
        // Pins the length of the literal above, so that a changed space, even in the "; " at its
        // end, is noticed.
        QCOMPARE(std::strlen(kCreateText), std::size_t(206));
        QCOMPARE(sent.back(), std::string("ExecuteDirect: ") + kCreateText);
        QCOMPARE(ColumnsOfTempDoc(c),
                 (std::vector<std::string>{
                     "casa integer", "datadoc date", "tipdoc character varying(15)", "nrdoc character varying(40)",
                     "explicatii character varying(10)", "valincas double precision", "valplata double precision",
                     "proctva double precision", "valtva double precision", "comision double precision"}));
        // Outside any transaction: the session is usable after the failed create.
        QVERIFY_THROWS_EXCEPTION(DbError, CreateTempDoc());
        DropTempDoc();
        QCOMPARE(sent.back(), std::string("ExecuteDirect: drop table tempvekdoc"));
        // This succeeds only if the drop really removed the table; the create before it failed
        // because the table was still there.
        CreateTempDoc();
    }

    void eachSessionHasItsOwnTemporaryTable() {
        ProgramUnderTest program;
        ConnectAndShow("x");
        CreateTempDoc();
        u_frmLogIn->ConQulPg.ExecuteDirect("insert into tempvekdoc (casa) values (1)");
        kelvo::db::SQLConnection other;
        // Same host and user, but a session of its own. Open is not called here: the test relies
        // on the first statement to connect.
        other.Params = u_frmLogIn->ConQulPg.Params;
        other.ExecuteDirect(kCreateText);
        // The same unqualified name reaches a different table in each session: the row inserted
        // through the first is missing here and still counted there.
        QCOMPARE(other.Execute("select count(*) from tempvekdoc", {}).Text(0, 0), std::string_view("0"));
        QCOMPARE(u_frmLogIn->ConQulPg.Execute("select count(*) from tempvekdoc", {}).Text(0, 0), std::string_view("1"));
    }
};

// Supplies main with a QApplication and runs the private slots in the order they are declared,
// feeding each one the rows of its _data function where it has one.
QTEST_MAIN(ChooseTest)
#include "tst_choose.moc"
