// Start-up, login against the real server, and how the program ends.
#include "AppTest.h"
#include "Main.h"
#include "Memo.h"
#include "Settings.h"
#include "U_frmImportVek.h"
#include "tests/support/PgTestEnv.h"

#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

using namespace kelvo::app;
using namespace kelvo::apptest;
using kelvo::test::ScopedOperator;
using kelvo::test::UniqueName;

namespace {

// The server gives each session its own process, so an equal number before and after a press means
// that the same connection was used again.
int BackendPid() { return u_frmLogIn->ConQulPg.BackendPid(); }

}  // namespace

// Each test builds its own ProgramUnderTest on the stack, so it can change the settings before or
// after start-up. PressOk plays one login and returns whether it was accepted; when it was, the
// import window has already been shown and closed again by the time it returns.
class LoginTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { InitTestProcess(); }
    // Several tests write a wrong host, a wrong password or a wider file mode, so the good
    // settings are written again before each one.
    void init() { WriteConfig(TestHost(), TestPassword()); }

    void startUpCreatesTheLoginWindowFirstAndTheImportWindowHiddenAndBound() {
        ProgramUnderTest program;
        QCOMPARE(Application::Instance().MainForm(), static_cast<Form*>(u_frmLogIn));
        QVERIFY(!Form1->isVisible());
        // The dataset is bound to the login window's connection while that is still closed;
        // start-up alone must not contact the server.
        QCOMPARE(Form1->dsTempDoc.Connection, &u_frmLogIn->ConQulPg);
        QVERIFY(!u_frmLogIn->ConQulPg.Connected());
        QVERIFY(!Form1->dsTempDoc.Active());
        QVERIFY(Form1->Emitent.isEmpty());
        QVERIFY(SQLMonitor1 != nullptr && SQLMonitor1->Active());
        QCOMPARE(SQLMonitor1->GetSQLConnection(), &u_frmLogIn->ConQulPg);
    }

    void anAcceptedLoginShowsTheImportWindowAndClosingItEndsTheProgram() {
        ScopedOperator op(UniqueName("OK"), "parola1");
        ProgramUnderTest program;
        QString emitentWhileShown;
        // The name is read in the callback, while the import window is up. After PressOk returns
        // that window is closed and the program has ended.
        QVERIFY(PressOk(QString::fromStdString(op.Name()), "parola1", [&] { emitentWhileShown = Form1->Emitent; }));
        QCOMPARE(emitentWhileShown, QString::fromStdString(op.Name()));
        QVERIFY(Boxes().shown.empty());
        QVERIFY(Application::Instance().Terminated());
        QVERIFY(!Form1->isVisible());
    }

    void aRefusedLoginShowsItsMessageAndKeepsTheWindowForAnotherTry_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        // The operator's name is not known until the test runs, so the name column holds marks:
        // "=" is the real name, " = " the same with a blank on each side, and "lower" the name in
        // small letters. The test replaces them; empty names go through as they are.
        QTest::newRow("wrong password") << "="
                                        << "wrong";
        QTest::newRow("empty password") << "="
                                        << "";
        QTest::newRow("empty name") << ""
                                    << "parola1";
        QTest::newRow("both empty") << ""
                                    << "";
        QTest::newRow("name in other case") << "lower"
                                            << "parola1";
        QTest::newRow("blank around name") << " = "
                                           << "parola1";
        QTest::newRow("password with quote") << "="
                                             << "x' or '1'='1";
    }
    void aRefusedLoginShowsItsMessageAndKeepsTheWindowForAnotherTry() {
        QFETCH(QString, name);
        QFETCH(QString, password);
        ScopedOperator op(UniqueName("Ref"), "parola1");
        const QString real = QString::fromStdString(op.Name());
        if (name == "=") name = real;
        if (name == " = ") name = " " + real + " ";
        // The name is built from "Ref", so its capital letter makes the small-letter form differ
        // from the real one.
        if (name == "lower") name = real.toLower();
        ProgramUnderTest program;
        QVERIFY(!PressOk(name, password));
        QCOMPARE(Boxes().Texts(), QStringList{"User si/sau Parola incorecte!"});
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Message);
        // Emitent takes the name as typed even when the login is refused, blanks and case
        // included.
        QCOMPARE(Form1->Emitent, name);
        QVERIFY(!Application::Instance().Terminated());
        // The next try with the right texts gets in, on the same session.
        const int pid = BackendPid();
        QVERIFY(PressOk(real, "parola1"));
        QCOMPARE(BackendPid(), pid);
    }

    void everyPressWritesTheNineLinesInOrder() {
        ProgramUnderTest program;
        // A line left from before must disappear, which shows that the list is replaced and not
        // added to.
        u_frmLogIn->ConQulPg.Params = {"stale=1"};
        PressOk("nobody", "x");
        // Written out here on purpose, apart from the program's own list: these are the lines it must write.
        const std::vector<std::string> expected = {"DriverName=PostgreSQL",
                                                   "HostName=" + TestHost().toStdString(),
                                                   "Database=beta",
                                                   "User_Name=qul",
                                                   "Password=" + TestPassword().toStdString(),
                                                   "TransIsolation=ReadCommited",
                                                   "BlockRead=False",
                                                   "RetainCursor=True",
                                                   "RowsetSize=100"};
        // Comparing whole vectors checks the order and the number of lines along with their text.
        QVERIFY(u_frmLogIn->ConQulPg.Params == expected);
    }

    void aSecondPressReusesTheOpenSessionEvenWhenTheSettingsChanged() {
        ProgramUnderTest program;
        PressOk("nobody", "x");
        const int pid = BackendPid();
        // Connecting with these settings would fail, so a second refusal with the usual message
        // shows that the query ran on the session already open.
        WriteConfig("/nonexistent/socket/folder", "other");
        PressOk("nobody", "x");
        QCOMPARE(BackendPid(), pid);
        QCOMPARE(Boxes().Texts(), (QStringList{"User si/sau Parola incorecte!", "User si/sau Parola incorecte!"}));
    }

    void aFailedConnectShowsTheErrorAndTheNextPressConnectsAnew() {
        ProgramUnderTest program;
        // Written after the program has started, yet it takes effect: the settings are read when
        // OK is pressed.
        WriteConfig("/nonexistent/socket/folder", TestPassword());
        QVERIFY(!PressOk("nobody", "x"));
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
        QVERIFY2(Boxes().shown[0].text.contains("/nonexistent/socket/folder"), qPrintable(Boxes().shown[0].text));
        QVERIFY(!u_frmLogIn->ConQulPg.Connected());
        QVERIFY(Form1->Emitent.isEmpty());
        QCOMPARE(Screen::Cursor(), crDefault);
        // The host is right this time, so the attempt gets as far as the server, and the second
        // box carries the server's own words.
        WriteConfig(TestHost(), "wrong-password");
        PressOk("nobody", "x");
        QCOMPARE(Boxes().shown.size(), std::size_t(2));
        QVERIFY(Boxes().shown[1].text.contains("password authentication failed"));
        WriteConfig(TestHost(), TestPassword());
        PressOk("nobody", "x");
        QVERIFY(u_frmLogIn->ConQulPg.Connected());
        QCOMPARE(Boxes().shown.back().text, QString("User si/sau Parola incorecte!"));
    }

    void aFailingLoginQueryShowsTheServersTextAndKeepsTheSession() {
        ProgramUnderTest program;
        PressOk("first", "x");
        QCOMPARE(Form1->Emitent, QString("first"));
        // The session no longer finds the table, as when it is missing on the server.
        u_frmLogIn->ConQulPg.ExecuteDirect("set search_path = nowhere");
        // With no valid schema in the search path, a table name without a schema is not found. The
        // setting belongs to this session alone, so the real table is untouched.
        PressOk("second", "x");
        QCOMPARE(Boxes().shown.back().text, QString("relation \"emitent\" does not exist."));
        QCOMPARE(Boxes().shown.back().kind, BoxKind::Error);
        QVERIFY(u_frmLogIn->ConQulPg.Connected());
        QVERIFY(!u_frmLogIn->dsEmitent.Active());
        // Emitent still holds the earlier name, so it is set after the query has opened and not
        // when OK is pressed.
        QCOMPARE(Form1->Emitent, QString("first"));
    }

    void theHourglassShowsWhileConnecting() {
        ProgramUnderTest program;
        std::vector<int> cursors;
        // The earlier handler is kept and called from the new one, so the screen's cursor still
        // changes while the test records it.
        auto previous = u_frmLogIn->ConQulPg.OnSetCursor;
        u_frmLogIn->ConQulPg.OnSetCursor = [&](int c) {
            cursors.push_back(c);
            previous(c);
        };
        PressOk("nobody", "x");
        // One pair in this order: the hourglass goes up once and comes down once, and the login
        // query adds no change of its own.
        QCOMPARE(cursors, (std::vector<int>{crHourGlass, crDefault}));
    }

    void anIssuerNameWithQuotesAndSemicolonsIsSentUnchanged() {
        // Both texts would end a quoted SQL string if they were pasted into the statement. The
        // login can find the operator only when they travel as plain values.
        ScopedOperator op(UniqueName("O'Brien; drop table emitent; --\"x\""), "p'; select 1; --");
        ProgramUnderTest program;
        QVERIFY(PressOk(QString::fromStdString(op.Name()), QString::fromStdString(op.Password())));
        QCOMPARE(Form1->Emitent, QString::fromStdString(op.Name()));
    }

    void enterInEitherBoxPressesOkOnce() {
        ProgramUnderTest program;
        u_frmLogIn->show();
        u_frmLogIn->Edit1->setText("nobody");
        // Key_Return is the main key and Key_Enter the one on the keypad; Qt reports them apart,
        // so both are tried. The refused login gives one box per press, so the count of boxes is
        // the count of presses.
        QTest::keyClick(u_frmLogIn->Edit1, Qt::Key_Return);
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QTest::keyClick(u_frmLogIn->Edit2, Qt::Key_Enter);
        QCOMPARE(Boxes().shown.size(), std::size_t(2));
        QTest::keyClick(u_frmLogIn->Edit2, Qt::Key_A);
        QCOMPARE(Boxes().shown.size(), std::size_t(2));
        // Other keys must still reach the box as ordinary typing.
        QCOMPARE(u_frmLogIn->Edit2->text(), QString("a"));
        // Enter on the focused button presses it too.
        u_frmLogIn->Button1->setFocus();
        QTest::keyClick(u_frmLogIn->Button1, Qt::Key_Return);
        QCOMPARE(Boxes().shown.size(), std::size_t(3));
        QCOMPARE(Boxes().Texts().count("User si/sau Parola incorecte!"), 3);
    }

    void aPasswordInAFileOthersCanReadIsRefusedNamingTheFile() {
        ProgramUnderTest program;
        // Mode 0644 lets the group and everyone else read the file. Host and password are the
        // right ones, so the mode is the one reason left for the refusal, which comes before any
        // connection is opened.
        WriteConfig(TestHost(), TestPassword(), 0644);
        PressOk("nobody", "x");
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QVERIFY(Boxes().shown[0].text.contains(ConfigFilePath()));
        QVERIFY(!u_frmLogIn->ConQulPg.Connected());
    }

    void theProgramsOwnTextsNeverHoldThePasswordAndTheServersReachTheLogUnchanged() {
        ProgramUnderTest program;
        TraceSpy spy(u_frmLogIn->ConQulPg);
        PressOk("nobody", "x");
        // A server whose words happen to hold the password's letters: the log shows them as written.
        auto& c = u_frmLogIn->ConQulPg;
        // The % in the raise format is replaced by the argument, so the notice holds the password
        // directly followed by "ate".
        c.ExecuteDirect(
            "create function pg_temp.echo(t text) returns void language plpgsql as "
            "$$ begin raise notice '36 randuri %ate', t; end $$");
        const kelvo::db::SqlParam p{kelvo::db::pgtype::Text, TestPassword().toStdString()};
        // The parameters are passed as a pointer and a count, so p has to live until the call
        // returns.
        c.Execute("select pg_temp.echo($1)", {&p, 1});
        QCOMPARE(LogLines(), QStringList{"36 randuri " + TestPassword() + "ate"});
        // Without this the loop below would pass on an empty trace.
        QVERIFY(!spy.texts.empty());
        for (const auto& t : spy.texts)
            if (t.rfind("(N):", 0) != 0) QVERIFY2(t.find(TestPassword().toStdString()) == std::string::npos, t.c_str());
        QCOMPARE(Boxes().Texts(), QStringList{"User si/sau Parola incorecte!"});
    }

    // The exit code of the real executable: tst_program.
    void closingTheLoginWindowEndsTheMainLoopWithNoConnectionOpened() {
        ProgramUnderTest program;
        // Set up before Run(), which does not return until the program ends; the closing has to
        // happen from inside the loop that Run() starts.
        const InNextLoop close([] {
            QTRY_VERIFY(u_frmLogIn->isVisible());
            u_frmLogIn->close();
        });
        Application::Instance().Run();
        QVERIFY(Application::Instance().Terminated());
        QVERIFY(!u_frmLogIn->ConQulPg.Connected());
    }

    void closingTheImportWindowEndsTheMainLoopWithTheLoginWindowStillBeneath() {
        ScopedOperator op(UniqueName("End"), "p");
        ProgramUnderTest program;
        bool shown = false;
        const InNextLoop login([&] {
            // Ends the main loop even when the login fails.
            const auto end = qScopeGuard([] {
                if (!Application::Instance().Terminated()) u_frmLogIn->close();
            });
            QTRY_VERIFY(u_frmLogIn->isVisible());
            // The login runs inside the main loop, so shown is set after the import window has
            // been closed again.
            shown = PressOk(QString::fromStdString(op.Name()), "p");
        });
        Application::Instance().Run();
        QVERIFY(shown);
        QVERIFY(!Form1->isVisible());
        QVERIFY(u_frmLogIn->isVisible());  // stays beneath until the windows are destroyed
    }
};

// As in the load tests, the moc include after this line supplies the meta-object code for the
// Q_OBJECT class defined above.
QTEST_MAIN(LoginTest)
#include "tst_login.moc"
