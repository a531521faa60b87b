// The two windows as the operator sees them, and the application's own rules for boxes and titles.
#include "AppTest.h"
#include "DBGrid.h"
#include "HandlerGuard.h"
#include "Main.h"
#include "Memo.h"
#include "PathNames.h"
#include "U_frmImportVek.h"
#include "UserLocale.h"

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>

using namespace kelvo::app;
using namespace kelvo::apptest;

namespace {

// A null text, written {}, means that the text is not compared, while "" demands an empty one. The
// two must not be swapped when a row is added.
struct Expected {
    const char* name;
    QRect geometry;
    QString text;
    QColor base;  // invalid: not checked
};

// Qt keeps the focus chain as a ring through the window, so the walk ends when it is back at the
// start. Only direct children that accept Tab are kept, which leaves out inner parts of the grid
// and the memo, such as their viewports and scroll bars.
QList<QWidget*> TabChain(QWidget* window) {
    QList<QWidget*> out;
    for (QWidget* w = window->nextInFocusChain(); w != window; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) != 0 && w->isWindow() == false && w->parentWidget() == window) out << w;
    return out;
}

// Gives a null string for other kinds of widget, so controls such as the grid and the memo are
// listed with a null text in the tables below.
QString TextOf(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return {};
}

// A failed check returns from this helper only, and the calling test goes on with its next line
// although it is already marked as failed. The check for null must come first, as the lines after
// it use the pointer.
void CheckControls(QWidget* window, const std::vector<Expected>& controls) {
    for (const Expected& c : controls) {
        auto* w = window->findChild<QWidget*>(QString::fromLatin1(c.name));
        QVERIFY2(w != nullptr, c.name);
        QCOMPARE(w->geometry(), c.geometry);
        if (!c.text.isNull()) QCOMPARE(TextOf(w), c.text);
        if (c.base.isValid()) QCOMPARE(w->palette().color(QPalette::Base), c.base);
    }
}

// Equal minimum, maximum and actual sizes are what make the window impossible to resize.
void CheckFrame(QWidget* window, const QString& caption, QSize client) {
    QCOMPARE(window->windowTitle(), caption);
    QCOMPARE(window->size(), client);
    QCOMPARE(window->minimumSize(), client);
    QCOMPARE(window->maximumSize(), client);
    const Qt::WindowFlags f = window->windowFlags();
    QVERIFY(f.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!f.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!f.testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(window->font().pointSize(), 8);
    QCOMPARE(window->font().styleHint(), QFont::SansSerif);
    QVERIFY(!window->windowIcon().isNull());
}

}  // namespace

class LayoutTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { InitTestProcess(); }

    void loginWindowHasItsCaptionsSizesColoursAndTabOrder() {
        ProgramUnderTest program;
        CheckFrame(u_frmLogIn, "LogIn", {232, 91});
        const QColor pale(255, 255, 225);
        CheckControls(u_frmLogIn, {
                                      {"Edit1", {64, 4, 161, 21}, "", pale},
                                      {"Edit2", {64, 28, 161, 21}, "", pale},
                                      {"Button1", {156, 60, 61, 25}, "Ok", {}},
                                  });
        // The labels keep their place and size themselves to their text (22 x 13 and 46 x 13 in the original font).
        for (auto [label, text, x, y] :
             {std::tuple{u_frmLogIn->Label1, "User", 30, 8}, std::tuple{u_frmLogIn->Label2, "Password", 6, 32}}) {
            // Label sizes depend on the font installed, so they are compared with the size hint
            // and not with fixed numbers. The last check keeps them clear of the edit boxes at x =
            // 64: "User" starts at 30 and may be at most 34 pixels wide, "Password" starts at 6
            // and may be at most 58.
            QCOMPARE(label->text(), QString(text));
            QCOMPARE(label->pos(), QPoint(x, y));
            QCOMPARE(label->size(), label->sizeHint());
            QVERIFY2(label->geometry().right() < u_frmLogIn->Edit1->x(), text);
        }
        QCOMPARE(TabChain(u_frmLogIn), (QList<QWidget*>{u_frmLogIn->Edit1, u_frmLogIn->Edit2, u_frmLogIn->Button1}));
        QCOMPARE(u_frmLogIn->Edit2->echoMode(), QLineEdit::Password);
        // The masking character comes from the style, which is asked with the widget itself, so
        // that a style set on that box alone counts too.
        QCOMPARE(
            u_frmLogIn->Edit2->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, u_frmLogIn->Edit2),
            int('*'));
        // 32767 is the default limit of QLineEdit; the check makes sure that no shorter one is
        // set.
        QVERIFY(u_frmLogIn->Edit1->maxLength() >= 32767);
        // A default button would be pressed by Enter from within the edit boxes.
        QVERIFY(!u_frmLogIn->Button1->isDefault());
    }

    void importWindowHasItsCaptionsSizesColoursAndTabOrder() {
        ProgramUnderTest program;
        CheckFrame(Form1, "ImportKELVO", {917, 581});
        const QColor pale(255, 255, 225), paler(255, 255, 223);
        // The grid and the memo have a null text, since TextOf() cannot read them, and the colours
        // given as {} are invalid and so are not compared.
        CheckControls(Form1, {
                                 {"Button1", {833, 31, 73, 25}, "Incarca", {}},
                                 {"Button2", {832, 57, 74, 25}, "Importa", {}},
                                 {"DBGrid1", {1, 88, 912, 321}, {}, pale},
                                 {"Memo1", {2, 412, 911, 164}, {}, {}},
                                 {"Edit1", {3, 4, 726, 21}, "", paler},
                                 {"Button3", {833, 3, 73, 27}, "Alege fisier", {}},
                             });
        // The order does not follow the positions on screen: the path box at the top left comes
        // only fifth, after the memo.
        QCOMPARE(TabChain(Form1), (QList<QWidget*>{Form1->Button1, Form1->Button2, Form1->DBGrid1, Form1->Memo1,
                                                   Form1->Edit1, Form1->Button3}));
        QCOMPARE(Form1->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(Form1->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // With both scroll bars off, wrapping at the widget's width is what keeps long lines
        // readable.
        QCOMPARE(Form1->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QVERIFY(!Form1->Memo1->isReadOnly());
        QVERIFY(Form1->Memo1->document()->isEmpty());
        // Building the program creates both windows, but the import window must stay hidden until
        // something shows it.
        QVERIFY(!Form1->isVisible());
    }

    void eachWindowFocusesItsFirstControlWhenFirstShown() {
        ProgramUnderTest program;
        u_frmLogIn->show();
        // Asks the window which child holds its focus, not the application, so the answer does not
        // depend on the test window being active on the desktop.
        QCOMPARE(u_frmLogIn->focusWidget(), u_frmLogIn->Edit1);
        Form1->show();
        QCOMPARE(Form1->focusWidget(), Form1->Button1);
    }

    void escapeClosesNeitherWindow() {
        ProgramUnderTest program;
        u_frmLogIn->show();
        // A key that a child does not handle goes on to its parent, and a dialog closes on Escape
        // by default. The key is therefore sent to an edit box and to a button in each window.
        QTest::keyClick(u_frmLogIn->Edit1, Qt::Key_Escape);
        QTest::keyClick(u_frmLogIn->Button1, Qt::Key_Escape);
        Form1->show();
        QTest::keyClick(Form1->Button1, Qt::Key_Escape);
        QTest::keyClick(Form1->Edit1, Qt::Key_Escape);
        QVERIFY(u_frmLogIn->isVisible());
        QVERIFY(Form1->isVisible());
        QVERIFY(!Application::Instance().Terminated());
    }

    void enterPressesOnlyTheFocusedButton() {
        ProgramUnderTest program;
        Form1->show();
        // Enter in the path box presses nothing.
        QTest::keyClick(Form1->Edit1, Qt::Key_Return);
        // No dialog so far, so the single call counted below can come only from the focused
        // button.
        QCOMPARE(Dialogs().calls.size(), std::size_t(0));
        QVERIFY(Boxes().shown.empty());
        // Enter on "Alege fisier" presses it.
        Form1->Button3->setFocus();
        QTest::keyClick(Form1->Button3, Qt::Key_Return);
        QCOMPARE(Dialogs().calls.size(), std::size_t(1));
    }

    // The folder goes first, then everything from the first point, and then all but the first
    // letter is put in lower case. "/x/IMPORT.KELVO.EXE" becomes "IMPORT.KELVO.EXE", then
    // "IMPORT", then "Import". A point in a folder name therefore cuts nothing.
    void titleIsTheExecutableNameCutAtItsFirstPointInLowerCase_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        QTest::newRow("plain") << "/opt/kelvo/ImportKelvo"
                               << "Importkelvo";
        QTest::newRow("extension") << "/opt/kelvo/ImportKelvo.exe"
                                   << "Importkelvo";
        QTest::newRow("two points") << "/x/IMPORT.KELVO.EXE"
                                    << "Import";
        QTest::newRow("point in folder only") << "/x/a.b/Prog"
                                              << "Prog";
        QTest::newRow("first letter kept") << "/x/importKELVO"
                                           << "importkelvo";
        QTest::newRow("one letter") << "/x/Q"
                                    << "Q";
        // Nothing stands before the point, so the title is empty, and keeping the first letter has
        // to cope with having none.
        QTest::newRow("leading point") << "/x/.Hidden"
                                       << "";
        // Lower case must work on Unicode letters: Ă becomes ă, while the leading Î is kept as it
        // is.
        QTest::newRow("non-ASCII") << QString::fromUtf8("/x/ÎMPORTĂ") << QString::fromUtf8("Împortă");
    }
    void titleIsTheExecutableNameCutAtItsFirstPointInLowerCase() {
        QFETCH(QString, path);
        QFETCH(QString, title);
        QCOMPARE(TitleFromExeName(path), title);
    }

    // The rule compares the code of the last character with that of the point, 46. Blank (32), "!"
    // (33), ")" (41) and "-" (45) lie below it and get nothing; "/" (47), digits and letters lie
    // above it and get the point. The point itself is not above 46, so it is not doubled.
    void errorBoxAddsAFullStopAfterACharacterAboveThePoint_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "Table not found"
                                << "Table not found.";
        QTest::newRow("digit") << "code 42"
                               << "code 42.";
        QTest::newRow("exclamation") << "Stop!"
                                     << "Stop!";
        QTest::newRow("full stop") << "Done."
                                   << "Done.";
        QTest::newRow("parenthesis") << "(x)"
                                     << "(x)";
        QTest::newRow("hyphen below the point") << "a-"
                                                << "a-";
        QTest::newRow("slash above the point") << "a/"
                                               << "a/.";
        QTest::newRow("blank") << "a "
                               << "a ";
        // There is no last character to look at, and the text must stay empty instead of becoming
        // a lone point.
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("Eroare ă") << QString::fromUtf8("Eroare ă.");
    }
    void errorBoxAddsAFullStopAfterACharacterAboveThePoint() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(ErrorBoxText(message), shown);
    }

    // The date separator is held apart from the pattern: the Romanian row pairs "dd/mm/yyyy" with
    // a point, the German one "dd/mm/yy" with the same point.
    void numbersAndDatesFollowTheUsersLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("decimal");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("format");
        QTest::newRow("C: month names, neutral format") << "C"
                                                        << "."
                                                        << "-"
                                                        << "yyyy-mm-dd";
        QTest::newRow("Romanian") << "ro_RO"
                                  << ","
                                  << "."
                                  << "dd/mm/yyyy";
        QTest::newRow("US") << "en_US"
                            << "."
                            << "/"
                            << "m/d/yy";
        QTest::newRow("German") << "de_DE"
                                << ","
                                << "."
                                << "dd/mm/yy";
        QTest::newRow("Hungarian") << "hu_HU"
                                   << ","
                                   << "."
                                   << "yyyy/mm/dd";
    }
    void numbersAndDatesFollowTheUsersLocale() {
        QFETCH(QString, locale);
        QFETCH(QString, decimal);
        QFETCH(QString, separator);
        QFETCH(QString, format);
        // The locale is passed in and the default one is not touched, so there is nothing to
        // restore afterwards.
        const kelvo::db::FormatSettings fs = UserFormatSettings(QLocale(locale));
        QCOMPARE(QString(QChar(fs.DecimalSeparator)), decimal);
        QCOMPARE(QString(QChar(fs.DateSeparator)), separator);
        QCOMPARE(QString::fromStdString(fs.ShortDateFormat), format);
        // What the grid shows for 15 January 2026 and 1234.5 in that locale.
        const auto d = kelvo::db::FormatDate(kelvo::db::Date::FromYmd(2026, 1, 15), fs);
        kelvo::db::Date back;
        // The date is written and read back with the same settings. For the patterns with a
        // two-digit year this also means that 26 must come back as 2026.
        QVERIFY(kelvo::db::ParseDate(d, fs, back));
        QCOMPARE(back, kelvo::db::Date::FromYmd(2026, 1, 15));
        // Only the decimal sign changes with the locale. No thousands separator is put in, so
        // Romanian gives "1234,5" and US "1234.5".
        QCOMPARE(QString::fromStdString(kelvo::db::FormatFloat(1234.5, fs)), "1234" + decimal + "5");
    }

    void anExceptionLeavingAHandlerShowsTheStopBoxAndAnAbortShowsNothing() {
        ProgramUnderTest program;
        // An abort is the silent way out of a handler: Handle() must swallow it without a box.
        Handle([] { throw kelvo::app::EAbort(); });
        QVERIFY(Boxes().shown.empty());
        Handle([] { throw std::runtime_error("Disk not ready"); });
        QCOMPARE(Boxes().shown.size(), std::size_t(1));
        QCOMPARE(Boxes().shown[0].kind, BoxKind::Error);
        // The message ends in a letter, so the box adds the full stop that the exception's own
        // text lacks.
        QCOMPARE(Boxes().shown[0].text, QString("Disk not ready."));
        QCOMPARE(Boxes().shown[0].caption, Application::Instance().Title());
        ShowMessage("Salut");
        // Boxes are recorded in order and not cleared here, so the message is the second entry,
        // after the error.
        QCOMPARE(Boxes().shown[1].kind, BoxKind::Message);
        QCOMPARE(Boxes().shown[1].caption, TitleFromExeName(QCoreApplication::applicationFilePath()));
    }

    void theMemoCountsAnAppendedEmptyLine() {
        ProgramUnderTest program;
        MemoLines& lines = Form1->Memo1->Lines;
        // A Qt text document has one block even when it is empty, so a bare block count would give
        // 1 here. The memo must tell "no lines" from "one empty line", which is why the count goes
        // from 0 to 1 when "" is added.
        QCOMPARE(lines.Count(), 0);
        lines.Add("");
        QCOMPARE(lines.Count(), 1);
        lines.Add(" two");
        QCOMPARE(lines.Count(), 2);
        // Lines are indexed from 0, and the leading blank must survive.
        QCOMPARE(lines[1], QString(" two"));
        lines.Clear();
        QCOMPARE(lines.Count(), 0);
    }
};

QTEST_MAIN(LayoutTest)
#include "tst_layout.moc"
