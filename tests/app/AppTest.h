// What the window tests share: answering boxes and file dialogs, the configuration, the program's start.
#pragma once

#include "Application.h"
#include "DbfWriter.h"
#include "MessageBoxes.h"
#include "OpenDialog.h"
#include "ScreenCursor.h"
#include "db/pg/SQLConnection.h"

#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kelvo::apptest {

// Records every box; answers Confirm from a queue (yes when it is empty).
class RecordingBoxes final : public app::MessageBoxes {
public:
    bool Show(const app::BoxRequest& request) override;

    std::vector<app::BoxRequest> shown;
    std::vector<int> cursorWhenShown;
    std::deque<bool> answers;
    // Runs while the box is "up", to look at the windows at that moment.
    std::function<void(const app::BoxRequest&)> onShow;

    QStringList Texts() const;
};

// What the window asked of the dialog, and the answers to give it.
struct DialogCall {
    QString filter, defaultExt, initialDir, fileName, title;
    int filterIndex = 0;
};
class ScriptedFileDialogs final : public app::FileDialogs {
public:
    std::optional<QString> Open(const app::OpenDialog& d) override;
    std::vector<DialogCall> calls;
    std::deque<std::optional<QString>> answers;  // nullopt is Cancel
};

// The boxes and dialogs of the running test, installed by ProgramUnderTest.
RecordingBoxes& Boxes();
ScriptedFileDialogs& Dialogs();

// The configuration file in a private folder (XDG_CONFIG_HOME), written with the given mode.
void WriteConfig(const QString& hostName, const QString& password, int mode = 0600);
// The configuration file holding exactly these bytes.
void WriteConfigText(const QByteArray& text, int mode = 0600);
void RemoveConfig();
// The test cluster's address and qul's password.
QString TestHost();
QString TestPassword();

// The program's start-up, as its main block does it, and the destruction of its windows at the end.
class ProgramUnderTest {
public:
    ProgramUnderTest();
    ~ProgramUnderTest();
    ProgramUnderTest(const ProgramUnderTest&) = delete;
    ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;
};

// Runs the step inside the next event loop entered while this object lives: the loop of the program,
// or of a window or dialog that what the test does next opens modally. Dropped if no loop ran by then.
class InNextLoop {
public:
    explicit InNextLoop(std::function<void()> step);
    InNextLoop(const InNextLoop&) = delete;
    InNextLoop& operator=(const InNextLoop&) = delete;
    bool Ran() const noexcept { return ran_; }

private:
    QTimer timer_;
    std::function<void()> step_;
    bool ran_ = false;
};

// Presses "Ok" with these texts; when the import window opens, runs whileShown inside its modal loop
// and closes it. True when the import window was shown.
bool PressOk(const QString& name, const QString& password, const std::function<void()>& whileShown = {});

// Opens the connection as a login would and shows the import window without its modal loop. With a
// password it also runs the login window's query, since the server imports only for a logged-in issuer.
void ConnectAndShow(const QString& emitent, const QString& password = {});

// Watches the connection's trace texts; the callback may run statements of its own on it.
class TraceSpy {
public:
    explicit TraceSpy(db::SQLConnection& connection);
    std::vector<std::string> texts;
    std::function<void(const std::string&)> onText;
    int Count(std::string_view prefix) const;
    // Runs setUp once, right after the cache first reads the freshly created temporary table: the
    // moment to give the table what the server should do with the load's rows.
    void WhenTempDocOpens(std::function<void(db::SQLConnection&)> setUp);

private:
    db::SQLConnection* connection_;
    db::SQLMonitor monitor_;
};

// A dBase file of the cash-desk layout with `count` records, in the test's scratch folder.
QString CashDeskFile(const QString& name, int count, std::uint64_t seed = 1);
// A dBase file of any layout.
QString WriteDbf(const QString& name, const dbfwrite::TableSpec& spec, const std::vector<dbfwrite::Record>& records);
// The import window's log, line by line.
QStringList LogLines();
// Puts the path into the path box and presses "Incarca".
void Load(const QString& path);
// Rows now in the session's temporary table (-1 when there is none).
long long RowsInTempDoc();

// Once per test process: offscreen platform, private configuration folder.
void InitTestProcess();

}  // namespace kelvo::apptest
