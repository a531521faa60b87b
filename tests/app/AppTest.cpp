/*
 * Runs the program's windows inside a test process, with message boxes and file dialogs replaced
 * by scripted ones that record what they were asked. Constructing ProgramUnderTest installs these
 * and creates the forms; the other helpers type, click, connect and query through the global
 * forms, so they need one alive. A modal window holds up its caller, so whatever must happen
 * inside it is queued beforehand with InNextLoop. InitTestProcess belongs before all of this, as
 * it points the configuration folder at a temporary one.
 */
#include "AppTest.h"

#include "Main.h"
#include "Memo.h"
#include "Settings.h"
#include "U_frmImportVek.h"
#include "db/load/TempDocSql.h"
#include "db/pg/ConnectionLines.h"
#include "tests/support/PgTestEnv.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <memory>

namespace kelvo::apptest {

namespace {
// Borrowed pointers: ownership goes to the application and the dialog runner. They are null until
// the first ProgramUnderTest is constructed.
RecordingBoxes* g_boxes = nullptr;
ScriptedFileDialogs* g_dialogs = nullptr;
}  // namespace

bool RecordingBoxes::Show(const app::BoxRequest& request) {
    shown.push_back(request);
    cursorWhenShown.push_back(app::Screen::Cursor());
    // Called after the box is recorded but before the answer is taken, so the callback finds the
    // box in shown and can still queue the answer for it.
    if (onShow) onShow(request);
    if (request.kind != app::BoxKind::Confirm || answers.empty()) return true;
    const bool a = answers.front();
    answers.pop_front();
    return a;
}

QStringList RecordingBoxes::Texts() const {
    QStringList out;
    for (const auto& b : shown) out << b.text;
    return out;
}

std::optional<QString> ScriptedFileDialogs::Open(const app::OpenDialog& d) {
    calls.push_back({d.Filter, d.DefaultExt, d.InitialDir, d.FileName, d.Title, d.FilterIndex});
    // An empty queue acts as Cancel, just like a queued nullopt.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
}

RecordingBoxes& Boxes() { return *g_boxes; }
ScriptedFileDialogs& Dialogs() { return *g_dialogs; }

namespace {
// One folder for the whole process, deleted at its end, so a file written by one test is still
// there for the next.
QTemporaryDir& Scratch() {
    static QTemporaryDir dir;
    return dir;
}
}  // namespace

void InitTestProcess() {
    // Static, because the folder must exist as long as the variable points to it.
    static QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
}

TraceSpy::TraceSpy(db::SQLConnection& connection) : connection_(&connection) {
    monitor_.SetSQLConnection(&connection);
    monitor_.OnLogTrace = [this](db::SQLMonitor&, const db::SQLTRACEDesc* d) {
        // Copied, since the view points into the record's own buffer.
        texts.emplace_back(kelvo::db::TraceText(*d));
        if (onText) onText(texts.back());
    };
    monitor_.SetActive(true);
}

int TraceSpy::Count(std::string_view prefix) const {
    int n = 0;
    for (const auto& t : texts)
        if (std::string_view(t).substr(0, prefix.size()) == prefix) ++n;
    return n;
}

void TraceSpy::WhenTempDocOpens(std::function<void(db::SQLConnection&)> setUp) {
    onText = [this, done = false, setUp = std::move(setUp)](const std::string& t) mutable {
        // The statements of setUp are traced through this same handler, so done is set before they
        // run. They also add to texts, which may move the string t refers to, so t is read only
        // before setUp.
        if (done || t != std::string("Execute: ") + db::kSelectTempDoc) return;
        done = true;
        setUp(*connection_);
    };
}

QString WriteDbf(const QString& name, const dbfwrite::TableSpec& spec, const std::vector<dbfwrite::Record>& records) {
    const QString path = Scratch().filePath(name);
    dbfwrite::WriteTable(path.toStdString(), spec, records);
    return path;
}

QString CashDeskFile(const QString& name, int count, std::uint64_t seed) {
    const QString path = Scratch().filePath(name);
    dbfwrite::TableWriter w(path.toStdString(), dbfwrite::CashDeskSpec());
    for (int i = 0; i < count; ++i) w.Add(dbfwrite::CashDeskRecord(static_cast<std::uint64_t>(i), seed));
    w.Finish();
    return path;
}

QStringList LogLines() {
    QStringList out;
    for (int i = 0; i < Form1->Memo1->Lines.Count(); ++i) out << Form1->Memo1->Lines[i];
    return out;
}

void Load(const QString& path) {
    Form1->Edit1->setText(path);
    QTest::mouseClick(Form1->Button1, Qt::LeftButton);
}

long long RowsInTempDoc() {
    auto& c = u_frmLogIn->ConQulPg;
    // A plain count(*) on a missing table would fail when the statement is parsed, even in a
    // branch of the case that is not taken. Here the table name stands only inside strings:
    // to_regclass gives null when the table is missing, and query_to_xml runs the count only when
    // it is there.
    const auto r = c.Execute(
        "select case when to_regclass('pg_temp.tempvekdoc') is null then -1 else "
        "(xpath('/row/c/text()', query_to_xml('select count(*) as c from pg_temp.tempvekdoc', "
        "false, true, '')))[1]::text::bigint end",
        {});
    return std::stoll(std::string(r.Text(0, 0)));
}

void WriteConfig(const QString& hostName, const QString& password, int mode) {
    WriteConfigText("[Connection]\nHostName=" + hostName.toUtf8() + "\nPassword=" + password.toUtf8() + "\n", mode);
}

void WriteConfigText(const QByteArray& text, int mode) {
    const QString path = app::ConfigFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Removing the old file first means that a mode set by an earlier test, such as one without
    // write permission, cannot stop the open below. The chmod at the end sets the mode without
    // regard to the umask.
    QFile::remove(path);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) qFatal("cannot write %s", qPrintable(path));
    f.close();
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
}

void RemoveConfig() { QFile::remove(app::ConfigFilePath()); }

QString TestHost() { return QString::fromStdString(test::TestEnv().host); }
QString TestPassword() { return QString::fromStdString(test::TestEnv().quLPassword); }

ProgramUnderTest::ProgramUnderTest() {
    auto boxes = std::make_unique<RecordingBoxes>();
    // Taken before the move, which leaves the unique_ptr empty. Both replacements are in place
    // before the forms are created, so a box shown during start-up is recorded too.
    g_boxes = boxes.get();
    app::Application::Instance().SetMessageBoxes(std::move(boxes));
    auto dialogs = std::make_unique<ScriptedFileDialogs>();
    g_dialogs = dialogs.get();
    app::OpenDialog::SetRunner(std::move(dialogs));

    app::Application& Application = app::Application::Instance();
    Application.Initialize();
    Application.CreateForm(u_frmLogIn);
    Application.CreateForm(Form1);
    // Cleared so that a count left by an earlier test in this process is not carried over.
    LoadErrors = 0;
}

ProgramUnderTest::~ProgramUnderTest() {
    app::Application::Instance().DestroyForms();
    // A termination request still queued must not end the next test's loops.
    app::Application::Instance().ProcessMessages();
    // The cursor does not belong to a form, so an hourglass left by one test would otherwise show
    // up in the next.
    app::Screen::SetCursor(app::crDefault);
}

InNextLoop::InNextLoop(std::function<void()> step) : step_(std::move(step)) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        // Set before the step, so Ran() tells that a loop was entered even when the step gives up
        // early.
        ran_ = true;
        step_();
    });
    // A zero timer fires only once an event loop runs. As a member it is stopped with the object,
    // which drops a step that has not run.
    timer_.start(0);
}

bool PressOk(const QString& name, const QString& password, const std::function<void()>& whileShown) {
    u_frmLogIn->Edit1->setText(name);
    u_frmLogIn->Edit2->setText(password);
    bool shown = false;
    // Queued before the click, because the click does not return while the import window is open
    // modally.
    const InNextLoop inModalLoop([&] {
        // Closed whatever the step does, or its loop would never end.
        const auto close = qScopeGuard([] {
            if (Form1->isVisible()) Form1->close();
        });
        // Waits, as the step may run before the window is visible. On a timeout it leaves the
        // lambda, so shown stays false and the guard still runs.
        QTRY_VERIFY(Form1->isVisible());
        shown = true;
        if (whileShown) whileShown();
    });
    QTest::mouseClick(u_frmLogIn->Button1, Qt::LeftButton);
    return shown;
}

void ConnectAndShow(const QString& emitent, const QString& password) {
    auto& c = u_frmLogIn->ConQulPg;
    c.Params = db::ConnectionLines(test::TestEnv().host, test::TestEnv().quLPassword);
    c.Open();
    if (!password.isEmpty()) {
        auto& q = u_frmLogIn->dsEmitent;
        q.Close();
        q.Params.ParamByName("pemitent").SetAsString(emitent.toStdString());
        q.Params.ParamByName("ppass").SetAsString(password.toStdString());
        q.Open();
        // On failure this leaves only the helper, with the import window not shown, and the
        // calling test goes on.
        QVERIFY2(!q.IsEmpty(), "the login query refused the test's operator");
    }
    Form1->Emitent = emitent;
    // show() rather than a modal call, so control returns to the test while the window stays open.
    Form1->show();
    Form1->activateWindow();
    QTest::qWaitForWindowActive(Form1);
}

}  // namespace kelvo::apptest
