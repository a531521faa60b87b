// The real executable, started as the operator starts it (offscreen), played by the test-only driver
// plugin that Qt loads into it: how it ends and with which exit code.
#include "AppTest.h"
#include "tests/support/PgTestEnv.h"

#include <QProcess>
#include <QTest>

using namespace kelvo::apptest;
using kelvo::test::ScopedOperator;
using kelvo::test::UniqueName;

namespace {

// The starting values stand for a run that failed, so a result that was not filled in cannot pass
// for a normal exit with code 0.
struct Ended {
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QStringList steps;  // the driver's lines
    QString output;     // everything the program wrote
};

// The scenario reaches the driver through the plugin specification, and the user and password
// through the environment. What the driver did comes back as text in the program's own output,
// from which the steps are picked out.
Ended RunProgram(const QString& scenario, const QString& user = {}, const QString& password = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_PLUGIN_PATH", KELVO_DRIVER_PLUGIN_PATH);
    // Qt takes the part before the colon as the plugin's key and hands the rest to the plugin, so
    // "login" arrives there as its specification.
    env.insert("QT_QPA_GENERIC_PLUGINS", "kelvoprogramdriver:" + scenario);
    env.insert("KELVO_DRIVER_USER", user);
    env.insert("KELVO_DRIVER_PASSWORD", password);
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(KELVO_PROGRAM_PATH, QStringList{});
    Ended e;
    // A program that does not start within 10 s is not waited for another 60 s, because && stops
    // at the first false.
    e.finished = program.waitForStarted(10000) && program.waitForFinished(60000);
    if (!e.finished) {
        // A program over the limit is killed and given 5 s to go, so that the status, code and
        // output read below belong to an ended process.
        program.kill();
        program.waitForFinished(5000);
    }
    e.status = program.exitStatus();
    e.code = program.exitCode();
    e.output = QString::fromUtf8(program.readAll());
    // The prefix is eight characters long, so "driver: shown Form1" becomes the step "shown
    // Form1". Other output stays in e.output alone.
    for (const QString& line : e.output.split(u'\n'))
        if (line.startsWith("driver: ")) e.steps << line.mid(8);
    return e;
}

}  // namespace

class ProgramTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        InitTestProcess();
        WriteConfig(TestHost(), TestPassword());
    }

    void theProgramEndsWithCodeZero_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("closing the login window") << "close-login"
                                                  << "" << QStringList{"shown u_frmLogIn", "closing u_frmLogIn"};
        QTest::newRow("logging in, then closing the import window")
            << "login"
            << "parola-exe"
            << QStringList{"shown u_frmLogIn", "typed the name and the password, pressing Ok", "shown Form1",
                           "closing Form1"};
        // The scenario is the same as in the row above. Only the password differs from the
        // "parola-exe" the operator is created with, so the steps part after Ok is pressed.
        QTest::newRow("a refused login, then closing the login window")
            << "login"
            << "gresita"
            << QStringList{"shown u_frmLogIn", "typed the name and the password, pressing Ok",
                           "box: User si/sau Parola incorecte!", "closing u_frmLogIn"};
    }
    void theProgramEndsWithCodeZero() {
        QFETCH(QString, scenario);
        QFETCH(QString, password);
        QFETCH(QStringList, steps);
        ScopedOperator op(UniqueName("Exe"), "parola-exe");
        const Ended e = RunProgram(scenario, QString::fromStdString(op.Name()), password);
        QVERIFY2(e.finished, qPrintable(e.output));
        // The steps are compared before the exit status, because a failed check leaves the
        // function and the first differing step says more than a code.
        QCOMPARE(e.steps, steps);
        QVERIFY2(e.status == QProcess::NormalExit, qPrintable(e.output));
        QCOMPARE(e.code, 0);
    }
};

QTEST_MAIN(ProgramTest)
#include "tst_program.moc"
