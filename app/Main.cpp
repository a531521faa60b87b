/*
 * Checks the two typed values against the database and, when a row matches, runs Form1 modally.
 * Button1Click connects, fills the query's parameters and opens it; its exceptions go to the
 * Handle around the click. A monitor set up by FormCreate passes messages of the connection
 * through LogLineOfTrace and OneLine into Form1's memo. Form1 must therefore exist before the
 * first click, and relaying must stop before it is destroyed.
 */
#include "Main.h"

#include "Application.h"
#include "HandlerGuard.h"
#include "Memo.h"
#include "MessageBoxes.h"
#include "ScreenCursor.h"
#include "Settings.h"
#include "U_frmImportVek.h"
#include "db/pg/ConnectionLines.h"
#include "ui_Main.h"

#include <QKeyEvent>
#include <QLabel>

using namespace kelvo::app;
using namespace kelvo::db;

Tu_frmLogIn* u_frmLogIn = nullptr;
SQLMonitor* SQLMonitor1 = nullptr;

namespace {
const char* const kLoginQuery =
    "select emitent,operator_parola from emitent where emitent= :pEmitent and operator_parola= :pPass";
}

Tu_frmLogIn::Tu_frmLogIn() : ui_(std::make_unique<Ui::Tu_frmLogIn>()) {
    ui_->setupUi(this);
    Edit1 = ui_->Edit1;
    Edit2 = ui_->Edit2;
    Label1 = ui_->Label1;
    Label2 = ui_->Label2;
    Button1 = ui_->Button1;
    // The labels size themselves to their text in whatever font stands in.
    Label1->adjustSize();
    Label2->adjustSize();
    FinishLayout();
    setWindowIcon(QIcon(QStringLiteral(":/MAINICON.xpm")));

    ConQulPg.LoginPrompt = false;
    ConQulPg.OnSetCursor = [](int cursor) { Screen::SetCursor(cursor); };

    dsEmitent.Connection = &ConQulPg;
    dsEmitent.CommandText = kLoginQuery;
    dsEmitent.Params.CreateParam(ftString, "pEmitent", ptInput);
    dsEmitent.Params.CreateParam(ftString, "pPass", ptInput);

    connect(Button1, &QPushButton::clicked, this, [this] { Handle([this] { Button1Click(); }); });
    Edit1->installEventFilter(this);
    Edit2->installEventFilter(this);

    // Comes last, since it attaches the monitor to the connection set up above; a failure is shown
    // and the window is still built.
    Handle([this] { FormCreate(); });
}

Tu_frmLogIn::~Tu_frmLogIn() = default;

bool Tu_frmLogIn::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && (watched == Edit1 || watched == Edit2)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Key stays 0 for keys without a single ASCII character, such as arrows or "ă" (code 259).
        // A handler's change to Key is not carried back to the event.
        char Key = 0;
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            Key = '\r';
        else if (const QString t = key->text(); t.size() == 1 && t[0].unicode() < 128)
            Key = static_cast<char>(t[0].unicode());
        if (watched == Edit1)
            Handle([&] { Edit1KeyPress(Key); });
        else
            Handle([&] { Edit2KeyPress(Key); });
        // Not consumed: the box goes on with its ordinary handling of the key.
    }
    return Form::eventFilter(watched, event);
}

void Tu_frmLogIn::Button1Click() {
    ConQulPg.Params.clear();
    const ConnectionSettings settings = ReadConnectionSettings();
    ConQulPg.Params = ConnectionLines(settings.hostName, settings.password);
    ConQulPg.Open();
    // Closed before the parameters change, so that Open runs the query anew with the values just
    // typed.
    dsEmitent.Close();
    dsEmitent.Params.ParamByName("pemitent").SetAsString(Edit1->text().toStdString());
    dsEmitent.Params.ParamByName("ppass").SetAsString(Edit2->text().toStdString());
    dsEmitent.Open();
    // Set before the check, so it holds the latest typed value also after a refused login.
    Form1->Emitent = Edit1->text();
    if (dsEmitent.IsEmpty()) {
        ShowMessage(QStringLiteral("User si/sau Parola incorecte!"));
        return;
    }
    // Blocks until Form1 is closed; after that the login window can be used again.
    Form1->ShowModal();
}

void Tu_frmLogIn::Edit1KeyPress(char& Key) {
    // click() takes the same path as the mouse, so errors reach the same Handle.
    if (Key == '\r') Button1->click();
}

void Tu_frmLogIn::Edit2KeyPress(char& Key) { Edit1KeyPress(Key); }

void Tu_frmLogIn::FormCreate() {
    monitor_ = std::make_unique<SQLMonitor>();
    // The global only points; monitor_ owns the monitor.
    SQLMonitor1 = monitor_.get();
    SQLMonitor1->SetSQLConnection(&ConQulPg);
    SQLMonitor1->OnLogTrace = [this](SQLMonitor& sender, const SQLTRACEDesc* info) {
        SQLMonitor1LogTrace(sender, info);
    };
    SQLMonitor1->SetActive(true);
    // The log goes away before this window: stop relaying first.
    connect(&Application::Instance(), &Application::AboutToDestroyForms, this, [this] {
        if (monitor_) monitor_->SetActive(false);
    });
}

std::optional<std::string_view> LogLineOfTrace(std::string_view text) noexcept {
    if (text.find("(N)") == std::string_view::npos) return std::nullopt;
    const auto marker = text.find("(N):");
    // "(N)" without any "(N):" marks nothing to log.
    if (marker == std::string_view::npos) return std::nullopt;
    // Skips the 4 characters of the marker: "NOTICE (N): 5 rows" has it at 7, so the line is " 5
    // rows", space kept. The view points into text and must not outlive it.
    return text.substr(marker + 4);
}

namespace {
// The memo would start a new line at each break; a message stays one line, its breaks shown as a return sign.
QString OneLine(QString line) {
    // The pair goes first; otherwise "a\r\nb" would get two signs instead of one.
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\u21B5"));
    for (const QChar brk : {QChar(u'\n'), QChar(u'\r'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)})
        line.replace(brk, QChar(0x21B5));
    return line;
}
}  // namespace

void Tu_frmLogIn::SQLMonitor1LogTrace(SQLMonitor& /*Sender*/, const SQLTRACEDesc* CBInfo) {
    const std::string_view text = TraceText(*CBInfo);
    const auto line = LogLineOfTrace(text);
    if (!line) return;
    try {
        // The length is passed along because a string_view need not end in a null character.
        Form1->Memo1->Lines.Add(OneLine(QString::fromUtf8(line->data(), static_cast<qsizetype>(line->size()))));
    } catch (...) {
        // Runs inside a database call: a failed append is dropped, never passed into the driver.
    }
}
