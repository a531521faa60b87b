// Marked trace texts of the connection become lines of the import window's log.
#include "AppTest.h"
#include "Main.h"
#include "Memo.h"
#include "U_frmImportVek.h"
#include "tests/support/PgTestEnv.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstring>

using namespace kelvo::app;
using namespace kelvo::apptest;
using kelvo::db::SqlParam;
using namespace Qt::StringLiterals;

namespace {

// Hands the relay one record holding exactly these bytes (a NUL ends the text only when there is room for it).
void Relay(const QByteArray& bytes) {
    kelvo::db::SQLTRACEDesc d{};
    // The array is filled with a visible letter instead of zeros, so a handler that reads past the
    // end of the text would put Z's into the log and fail the case.
    std::memset(d.pszTrace, 'Z', sizeof d.pszTrace);
    // The copy stops at the size of the array: of the 1028 bytes in the last row, 1024 are copied
    // and "tail" is dropped.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), sizeof d.pszTrace);
    std::memcpy(d.pszTrace, bytes.constData(), n);
    if (n < sizeof d.pszTrace) d.pszTrace[n] = '\0';
    // The handler is called directly with a record made here, so these cases depend on the text
    // alone and not on what a server sends.
    u_frmLogIn->SQLMonitor1LogTrace(*SQLMonitor1, &d);
}

}  // namespace

class RelayTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { InitTestProcess(); }

    void aTraceTextAddsWhatFollowsItsFirstMarker_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("unmarked") << QByteArray("Execute: select 1") << QStringList{};
        QTest::newRow("lower-case n") << QByteArray("(n): hello") << QStringList{};
        QTest::newRow("blank inside") << QByteArray("( N): hello") << QStringList{};
        // The length is given because QByteArray would otherwise stop at the NUL. The 10 bytes are
        // "abc", the NUL, the four of the marker and " x", so a marker is really there for a
        // handler that reads too far.
        QTest::newRow("marker after the NUL") << QByteArray("abc\0(N): x", 10) << QStringList{};
        QTest::newRow("leading blank kept") << QByteArray("(N): message") << QStringList{" message"};
        QTest::newRow("text before dropped") << QByteArray("NOTICE (N):42 rows") << QStringList{"42 rows"};
        // A marker with nothing behind it still adds a line, an empty one. That differs from the
        // unmarked rows, which add no line.
        QTest::newRow("ends with marker") << QByteArray("x(N):") << QStringList{""};
        QTest::newRow("two markers") << QByteArray("(N):a(N):b") << QStringList{"a(N):b"};
        // The marker includes the colon, so the first "(N)" is passed over and the search goes on
        // to the "(N):" behind it.
        QTest::newRow("(N) before (N):") << QByteArray("(N) then (N):rest") << QStringList{"rest"};
        QTest::newRow("(N) without colon") << QByteArray("only (N) here") << QStringList{};
        QTest::newRow("UTF-8 kept") << QByteArray("(N):Încărcat") << QStringList{QString::fromUtf8("Încărcat")};
        // A break inside a message stays in its one line, shown as a return sign.
        QTest::newRow("LF") << QByteArray("(N):36 randuri\nimportate") << QStringList{u"36 randuri\u21B5importate"_s};
        // CR LF counts as one break and gives one return sign, while the two LF below give two.
        QTest::newRow("CR LF one break") << QByteArray("(N):a\r\nb") << QStringList{u"a\u21B5b"_s};
        QTest::newRow("CR") << QByteArray("(N):a\rb\n") << QStringList{u"a\u21B5b\u21B5"_s};
        QTest::newRow("two LF") << QByteArray("(N):a\n\nb") << QStringList{u"a\u21B5\u21B5b"_s};
        QTest::newRow("Unicode separators") << QByteArray("(N):a\u2028b\u2029c") << QStringList{u"a\u21B5b\u21B5c"_s};
        // The marker's 4 bytes and 1020 letters make exactly 1024, which fills the array. Relay
        // then writes no NUL, and the handler has to stop at the end of the array by itself.
        const QByteArray full = "(N):" + QByteArray(1020, 'x');
        QTest::newRow("1024 bytes without NUL") << full << QStringList{QString(1020, u'x')};
        QTest::newRow("bytes past 1024 ignored") << full + "tail" << QStringList{QString(1020, u'x')};
    }
    void aTraceTextAddsWhatFollowsItsFirstMarker() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, lines);
        ProgramUnderTest program;
        // A line already in the log shows that a text is added behind the earlier ones, and that
        // an unmarked text leaves them as they were.
        Form1->Memo1->Lines.Add("before");
        Relay(text);
        QCOMPARE(LogLines(), QStringList{"before"} + lines);
    }

    void theNoticesOfOneCallBecomeOneLineEachInOrder_data() {
        QTest::addColumn<QString>("body");  // of a plpgsql function
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("several notices") << "for i in 1..5 loop raise notice 'linia %', i; end loop;"
                                         << QStringList{"linia 1", "linia 2", "linia 3", "linia 4", "linia 5"};
        // The doubled backslashes leave \n and \r\n in the SQL text, and the E'' string turns them
        // into real line breaks on the server. The notice therefore arrives with breaks inside it.
        QTest::newRow("line breaks inside one")
            << "raise notice E'rand 3:\\nsuma lipsa\\r\\nrand 4'; raise notice 'gata';"
            << QStringList{u"rand 3:\u21B5suma lipsa\u21B5rand 4"_s, "gata"};
    }
    void theNoticesOfOneCallBecomeOneLineEachInOrder() {
        QFETCH(QString, body);
        QFETCH(QStringList, lines);
        ProgramUnderTest program;
        ConnectAndShow("x");
        auto& c = u_frmLogIn->ConQulPg;
        // A function in pg_temp belongs to the session that created it, so it has to be created
        // and called over the same connection.
        c.ExecuteDirect("create function pg_temp.talk() returns void language plpgsql as $$ begin " +
                        body.toStdString() + " end $$");
        // The log is emptied after the function is created, so that what connecting and creating
        // may have written does not count.
        Form1->Memo1->Lines.Clear();
        c.Execute("select pg_temp.talk()", {});
        QCOMPARE(LogLines(), lines);
    }

    // Two refused logins come first, the second of them with a notice. A valid login then brings
    // up the import window, whose log must already hold that notice.
    void linesOfRefusedLoginsAreInTheLogWhenTheImportWindowFirstShows() {
        kelvo::test::ScopedOperator op(kelvo::test::UniqueName("Relay"), "pw");
        WriteConfig(TestHost(), TestPassword());
        ProgramUnderTest program;
        u_frmLogIn->Edit1->setText("nobody");
        // This refused press leaves the connection open, and the statements below need it to
        // change what the next press finds.
        QTest::mouseClick(u_frmLogIn->Button1, Qt::LeftButton);
        // Make the next login query talk: a session's own view stands in front of the shared one.
        auto& c = u_frmLogIn->ConQulPg;
        c.ExecuteDirect(
            "create function pg_temp.noisy() returns boolean language plpgsql as $$ begin "
            "raise notice 'cautare emitent'; return false; end $$");
        // The subquery does not depend on the row, so the server runs it once per query and raises
        // one notice instead of one for each operator. It returns false, so the view is empty and
        // the login is refused.
        c.ExecuteDirect(
            "create temp view emitent as select e.emitent, e.operator_parola from public.emitent e "
            "where (select pg_temp.noisy())");
        QTest::mouseClick(u_frmLogIn->Button1, Qt::LeftButton);
        // With the view gone, the name emitent means the shared table again. The valid login can
        // find its operator and adds no second notice.
        c.ExecuteDirect("drop view pg_temp.emitent");
        QCOMPARE(Boxes().Texts().count("User si/sau Parola incorecte!"), 2);

        QStringList whenShown;
        // The log is copied inside the callback, while PressOk is still running, so lines that
        // come after that moment cannot hide a late one.
        QVERIFY(PressOk(QString::fromStdString(op.Name()), "pw", [&] { whenShown = LogLines(); }));
        QCOMPARE(whenShown, QStringList{"cautare emitent"});
    }

    void theRelayIsStoppedBeforeTheWindowsAreDestroyed() {
        // The program is held by a pointer so that it can be destroyed in the middle of the test,
        // with the checks still to come.
        auto program = std::make_unique<ProgramUnderTest>();
        ConnectAndShow("x");
        // This reference is used up to the destruction of the forms, and not after the reset
        // below.
        kelvo::db::SQLConnection& c = u_frmLogIn->ConQulPg;
        c.ExecuteDirect(
            "create function pg_temp.late() returns void language plpgsql as $$ begin "
            "raise notice 'late'; end $$");
        // Both starting values fail the checks at the end. If the signal did not come, the test
        // would fail instead of passing without having looked.
        bool activeWhileDestroying = true;
        QStringList logAfterLateText{"not run"};
        // The connection to the signal ends with this object, so a later signal cannot call a
        // lambda whose captured locals are gone.
        QObject context;
        QObject::connect(&Application::Instance(), &Application::AboutToDestroyForms, &context, [&] {
            activeWhileDestroying = SQLMonitor1->Active();
            // A text arriving now must not reach the log that is about to go.
            c.Execute("select pg_temp.late()", {});
            logAfterLateText = LogLines();
        });
        program.reset();
        QVERIFY(!activeWhileDestroying);
        QCOMPARE(logAfterLateText, QStringList{});
    }
};

QTEST_MAIN(RelayTest)
#include "tst_relay.moc"
