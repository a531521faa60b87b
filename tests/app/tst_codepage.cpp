// Text of dBase files that name no code page: the user's locale decides, unless the settings file does.
#include "AppTest.h"
#include "Main.h"
#include "Settings.h"
#include "U_frmImportVek.h"

#include <QLocale>
#include <QTest>

using namespace kelvo::app;
using namespace kelvo::apptest;
using namespace Qt::StringLiterals;

namespace {

// A file of one text field in that code page, with no language-driver byte and no .cpg beside it.
QString TextFile(const QString& name, const char* codePage, const std::string& text) {
    kelvo::dbfwrite::TableSpec spec;
    // The page is only how the bytes are written. The file itself carries no sign of it, so the
    // load has to learn it from the locale or the settings file.
    spec.codePage = codePage;
    spec.fields = {{"EXPLICATII", 'C', 10}};
    return WriteDbf(name, spec, {{{text}}});
}

// Reads through the program's own connection, because a temporary table is visible only to the
// session that created it. There is no ordering, so it suits files of one record.
QString Loaded() {
    const auto r = u_frmLogIn->ConQulPg.Execute("select explicatii from tempvekdoc", {});
    return QString::fromUtf8(r.Text(0, 0).data(), static_cast<qsizetype>(r.Text(0, 0).size()));
}

}  // namespace

class CodePageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { InitTestProcess(); }
    void init() { QLocale::setDefault(QLocale(u"ro_RO"_s)); }
    // Runs after each data row as well, so neither the locale nor a settings file leaks into the
    // next one.
    void cleanup() {
        QLocale::setDefault(QLocale::system());
        RemoveConfig();
    }

    void theLocaleOrTheSettingGivesTheCodePage_data() {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("writtenIn");
        QTest::addColumn<QString>("text");
        QTest::newRow("Windows-1250 under a Romanian locale") << QByteArray() << QByteArray("CP1250") << u"Ţară, şes"_s;
        QTest::newRow("an empty setting leaves it to the locale")
            << QByteArray("[Dbf]\nCodePage=\n") << QByteArray("CP1250") << u"Ţară, şes"_s;
        // The locale still stands for CP1250 here. Cyrillic bytes read that way would give other
        // letters, so the row passes only if the setting wins.
        QTest::newRow("the setting overrides the locale")
            << QByteArray("[Dbf]\nCodePage=CP1251\n") << QByteArray("CP1251") << u"Привет"_s;
    }
    void theLocaleOrTheSettingGivesTheCodePage() {
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, writtenIn);
        QFETCH(QString, text);
        WriteConfigText(settings);
        ProgramUnderTest program;
        ConnectAndShow("x");
        Load(TextFile("text.dbf", writtenIn.constData(), text.toStdString()));
        // Checked before the table is read, so that a failed load is reported by the text of its
        // box.
        QCOMPARE(Boxes().Texts(), QStringList{});
        QCOMPARE(Loaded(), text);
    }

    void anUnknownCodePageInTheSettingIsAnErrorAtTheLoadNamingIt() {
        WriteConfigText("[Dbf]\nCodePage=NO-SUCH-PAGE\n");
        ProgramUnderTest program;
        ConnectAndShow("x");
        Load(TextFile("any.dbf", "CP1250", "ab"));
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
        const QString& text = Boxes().shown[0].text;
        // The operator must be able to find the bad entry from the box alone: the key, its value
        // and the path of the settings file.
        QVERIFY2(text.contains("[Dbf] CodePage") && text.contains("NO-SUCH-PAGE") && text.contains(ConfigFilePath()),
                 qPrintable(text));
        // 0 means that the table exists and is empty; a missing table would give -1.
        QCOMPARE(RowsInTempDoc(), 0LL);
        QCOMPARE(LoadErrors, 0);
        QCOMPARE(Screen::Cursor(), crDefault);
    }
};

QTEST_MAIN(CodePageTest)
#include "tst_codepage.moc"
