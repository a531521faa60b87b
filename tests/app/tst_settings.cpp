// The settings file: values as written, and every file that cannot be read is an error at "Ok".
#include "AppTest.h"
#include "Main.h"
#include "Settings.h"
#include "U_frmImportVek.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using namespace kelvo::app;
using namespace kelvo::apptest;

namespace {

// The two overloads let the checks below take a setting as bytes whether its field is a
// std::string or a QString.
std::string Bytes(const std::string& s) { return s; }
std::string Bytes(const QString& s) { return s.toStdString(); }

// What reading the file gives to an account that has no rights on it or on its folder: root reads
// everything, so then a child process does it as nobody.
std::string ReadWithoutRights(const std::string& path) {
    // Both outcomes are turned into text, because an exception cannot cross from the child process
    // to the test but bytes in a pipe can.
    auto read = [&]() -> std::string {
        try {
            SettingsFile::Read(path);
            return "read without an error";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    // The file modes already bind an ordinary account, so the reading can be done right here
    // without a child.
    if (::geteuid() != 0) return read();
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // The rights are given up in a child because the test process could not take them back. The
    // child leaves through _exit, so the test's own cleanup does not run a second time in it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The group is changed first: once the user is no longer root, the process may not change
        // its group. If either call fails, the text says so and the check on the message fails.
        std::string said = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? read() : "could not become nobody";
        const ssize_t ignored = ::write(fds[1], said.data(), said.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    // The read returns 0 when no writing end is open any more, which is why the parent closes its
    // own before this loop. Otherwise it would wait for ever after the child has gone.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return said;
}

// The tests below need a press of Ok that gets as far as the settings and the connection, and no
// operator who may log in.
void PressOkAsNobody() {
    u_frmLogIn->Edit1->setText("nobody");
    u_frmLogIn->Edit2->setText("x");
    QTest::mouseClick(u_frmLogIn->Button1, Qt::LeftButton);
}

}  // namespace

class SettingsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { InitTestProcess(); }
    void cleanup() {
        // The folder gets its rights back before the removals, since a case may have left it with
        // mode 0, and an ordinary account cannot delete anything inside such a folder.
        const QString folder = QFileInfo(ConfigFilePath()).absolutePath();
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        QDir(ConfigFilePath()).removeRecursively();  // a folder a case put in the file's place
        RemoveConfig();
    }

    void aValueIsEverythingAfterTheFirstEqualsSignToTheEndOfItsLine_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("comma") << QByteArray("Password=a,b") << QByteArray("a,b");
        QTest::newRow("semicolon") << QByteArray("Password=a;b") << QByteArray("a;b");
        QTest::newRow("hash") << QByteArray("Password=a#b") << QByteArray("a#b");
        // In the file these are single backslashes. Nothing is unescaped, so the value ends in a
        // backslash and an n, not in a line break.
        QTest::newRow("backslash") << QByteArray("Password=a\\b\\n") << QByteArray("a\\b\\n");
        QTest::newRow("double quotes") << QByteArray("Password=\"a\"b\"") << QByteArray("\"a\"b\"");
        // The first equals sign divides name from value, and the later ones belong to the value:
        // "Password==a=b=" gives "=a=b=".
        QTest::newRow("equals") << QByteArray("Password==a=b=") << QByteArray("=a=b=");
        // QSettings would take a value starting like this for an encoded one. Here it has to stay
        // plain text.
        QTest::newRow("at sign first") << QByteArray("Password=@Variant(x)") << QByteArray("@Variant(x)");
        QTest::newRow("blanks inside and around") << QByteArray("Password=  a b\t ") << QByteArray("  a b\t ");
        // Blanks are dropped around the name but kept in the value, so the one behind the equals
        // sign stays and the result is " x".
        QTest::newRow("blanks around the name") << QByteArray("  Password = x") << QByteArray(" x");
        QTest::newRow("UTF-8") << QByteArray("Password=parolă") << QByteArray("parolă");
        // These bytes are not valid UTF-8 and still have to come back unchanged.
        QTest::newRow("other 8-bit bytes") << QByteArray("Password=\xE9t\xE9") << QByteArray("\xE9t\xE9");
        QTest::newRow("empty") << QByteArray("Password=") << QByteArray("");
        // The test adds the LF itself, so the file holds "abc", CR, LF. The CR counts as part of
        // the line end and not of the password.
        QTest::newRow("CR LF line end") << QByteArray("Password=abc\r") << QByteArray("abc");
        QTest::newRow("last of two") << QByteArray("Password=one\nPassword=two") << QByteArray("two");
    }
    void aValueIsEverythingAfterTheFirstEqualsSignToTheEndOfItsLine() {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, password);
        // The surroundings are checked along with the value. Comments and a line without an equals
        // sign in another section do no harm, and the Password of a later section must not replace
        // the one under [Connection].
        WriteConfigText(
            "; comment\n[Other]\nno equals sign here\n\n[Connection]\n# another comment\n"
            "HostName=h1,h2\n" +
            line + "\n[Other]\nPassword=not this one\n");
        const ConnectionSettings s = ReadConnectionSettings();
        QCOMPARE(QByteArray::fromStdString(Bytes(s.password)), password);
        QCOMPARE(QByteArray::fromStdString(Bytes(s.hostName)), QByteArray("h1,h2"));
    }

    void aListOfHostsReachesLibpq() {
        // libpq tries the hosts of a comma list in turn and takes one starting with a slash as a
        // socket folder. The first cannot be reached, so a connection shows that the list arrived
        // whole and the second was tried.
        WriteConfigText("[Connection]\nHostName=/nonexistent/folder," + TestHost().toUtf8() +
                        "\nPassword=" + TestPassword().toUtf8() + "\n");
        ProgramUnderTest program;
        PressOkAsNobody();
        QVERIFY(u_frmLogIn->ConQulPg.Connected());
        // The refusal comes from the login query, so this one box also shows that the failed first
        // host was not reported as an error.
        QCOMPARE(Boxes().Texts(), QStringList{"User si/sau Parola incorecte!"});
    }

    void aFileOrFolderWithoutRightsIsAnErrorNamingTheFile_data() {
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<int>("fileMode");
        QTest::newRow("folder without rights") << 0 << 0600;
        QTest::newRow("file without rights") << 0755 << 0;
    }
    void aFileOrFolderWithoutRightsIsAnErrorNamingTheFile() {
        QFETCH(int, folderMode);
        QFETCH(int, fileMode);
        WriteConfig(TestHost(), TestPassword(), fileMode);
        const QString folder = QFileInfo(ConfigFilePath()).absolutePath();
        // The folder above is opened to others for the reading. Without that, nobody could be
        // stopped there, and the denial would not come from the folder or file under test.
        const QString home = QFileInfo(folder).absolutePath();
        ::chmod(QFile::encodeName(home).constData(), 0755);
        ::chmod(QFile::encodeName(folder).constData(), static_cast<mode_t>(folderMode));
        const std::string said = ReadWithoutRights(ConfigFilePath().toStdString());
        ::chmod(QFile::encodeName(home).constData(), 0700);
        // The check leaves the function when it fails, so the mode of the folder above is put back
        // before it and not after.
        QVERIFY2(said.find(ConfigFilePath().toStdString() + " cannot be read: Permission denied") != std::string::npos,
                 said.c_str());
    }

    void aMissingFileIsNoSettings() {
        RemoveConfig();
        const ConnectionSettings s = ReadConnectionSettings();
        // A missing file is not an error: the settings come back empty, unlike a file that exists
        // and cannot be read.
        QVERIFY(Bytes(s.hostName).empty() && Bytes(s.password).empty());
    }

    void aFileThatCannotBeReadIsAnErrorAtOkNamingTheFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("words");
        QTest::newRow("NUL bytes") << "nul"
                                   << "is not a text file";
        QTest::newRow("a folder in its place") << "folder"
                                               << "is not a text file";
        QTest::newRow("line without equals") << "noequals"
                                             << "line 3 in section [Connection] has no '='";
    }
    void aFileThatCannotBeReadIsAnErrorAtOkNamingTheFile() {
        QFETCH(QString, kind);
        QFETCH(QString, words);
        // The length keeps the NUL in the text: 13 bytes for the section line, 10 for "HostName=x"
        // and the NUL itself make 24.
        if (kind == "nul") WriteConfigText(QByteArray("[Connection]\nHostName=x\0y\n", 24));
        if (kind == "folder") {
            RemoveConfig();
            QDir().mkpath(ConfigFilePath());
        }
        // The third line is the faulty one, and it holds a word that looks like a password, so
        // that the check below can show that the message gives the line's number and not its text.
        if (kind == "noequals") WriteConfigText("[Connection]\nHostName=h\nPassword secret\n");
        ProgramUnderTest program;
        PressOkAsNobody();
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
        QVERIFY2(Boxes().shown[0].text.contains(ConfigFilePath()), qPrintable(Boxes().shown[0].text));
        QVERIFY2(Boxes().shown[0].text.contains(words), qPrintable(Boxes().shown[0].text));
        QVERIFY(!Boxes().shown[0].text.contains("secret"));
        // The settings error ends the press before a connection is opened, so no attempt with
        // partial settings succeeds.
        QVERIFY(!u_frmLogIn->ConQulPg.Connected());
    }
};

QTEST_MAIN(SettingsTest)
#include "tst_settings.moc"
