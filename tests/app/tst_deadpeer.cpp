// A link to the server that goes silent during "Incarca" or "Importa": the window reports the lost session.
#include "AppTest.h"
#include "Main.h"
#include "U_frmImportVek.h"
#include "tests/support/PgTestEnv.h"
#include "tests/support/SilentLink.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace kelvo::app;
using namespace kelvo::apptest;
using kelvo::test::ScopedOperator;
using kelvo::test::SilentLink;
using kelvo::test::UniqueName;

class DeadPeerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { InitTestProcess(); }

    void aLinkSilentMidApplyOrMidImportIsALostSessionAndNoSuccess_data() {
        QTest::addColumn<QString>("silenceAt");  // start of the trace text at which the link goes silent
        QTest::addColumn<QString>("button");
        QTest::newRow("mid-apply") << "Execute: insert into"
                                   << "Incarca";
        QTest::newRow("mid-import") << "(N):Import documente casa"
                                    << "Importa";
    }
    void aLinkSilentMidApplyOrMidImportIsALostSessionAndNoSuccess() {
        QFETCH(QString, silenceAt);
        QFETCH(QString, button);
        if (auto why = SilentLink::Unavailable()) QSKIP(why->c_str());
        auto link = std::make_unique<SilentLink>(TestHost().toStdString());
        ScopedOperator op(UniqueName("Tacut"), "parola");
        WriteConfig(QString::fromStdString(link->Host()), TestPassword());
        ProgramUnderTest program;
        u_frmLogIn->ConQulPg.DeadPeer = {1, 1, 2, 2000};
        TraceSpy spy(u_frmLogIn->ConQulPg);
        spy.onText = [&](const std::string& text) {
            if (!silenceAt.isEmpty() && QString::fromStdString(text).startsWith(silenceAt)) {
                silenceAt.clear();
                link->Silence(std::chrono::seconds(40));
            }
        };
        const QString path = CashDeskFile("tacut.dbf", 300);
        int loadErrorsAfter = -1, cursorAfter = 99;
        // "Ok" shows the import window modally: the steps run in its loop.
        QVERIFY(PressOk(QString::fromStdString(op.Name()), "parola", [&] {
            Load(path);
            if (button == "Importa") QTest::mouseClick(Form1->Button2, Qt::LeftButton);
            loadErrorsAfter = LoadErrors;
            cursorAfter = Screen::Cursor();
        }));

        QVERIFY2(silenceAt.isEmpty(), "the link was never silenced");
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
        // libpq's words: the timeout itself, or, when a send met it first, the end of the session it left.
        const QString& text = Boxes().shown[0].text;
        QVERIFY2(text.contains("Connection timed out") || text.startsWith("server closed the connection unexpectedly"),
                 qPrintable(text));
        QCOMPARE(loadErrorsAfter, 0);
        QCOMPARE(cursorAfter, crDefault);
        link.reset();
        // The server finishes a statement it has whole, or nothing of it: never part of the file.
        const long long imported = kelvo::test::CountDocuments(op.Name());
        QVERIFY2(imported == 0 || imported == 300, qPrintable(QString::number(imported)));
    }
};

QTEST_MAIN(DeadPeerTest)
#include "tst_deadpeer.moc"
