/*
 * Drives the import window: a dBase file is loaded into a temporary table, shown in a grid and
 * then imported by a server function. Button3 picks the file, Button1 loads it and Button2 imports
 * it. The steps share the login window's connection, which must exist before this form is built,
 * and LoadErrors, through which a load with errors blocks the import. The datasets stay open
 * between loading and importing, and both steps clear them with the same helper.
 */
#include "U_frmImportVek.h"

#include "Application.h"
#include "DBGrid.h"
#include "HandlerGuard.h"
#include "Main.h"
#include "Memo.h"
#include "MessageBoxes.h"
#include "PathNames.h"
#include "ScreenCursor.h"
#include "Settings.h"
#include "UserLocale.h"
#include "db/load/CopyRecords.h"
#include "db/load/TempDocSql.h"
#include "db/pg/SqlText.h"
#include "ui_U_frmImportVek.h"

#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>

using namespace kelvo::app;
using namespace kelvo::db;

TForm1* Form1 = nullptr;
std::int32_t LoadErrors = 0;

namespace {
const char* const cmdImport = "select * from o_import_kelvo(:pEmitent)";

// Where a load starts and an import ends; the table may not exist, so the first failure ends it unreported.
void CloseDataSetsAndDropTempDoc(TForm1& form) noexcept {
    GuardedGroup([&form] {
        // The datasets are closed before the table they show is dropped; if a Close throws, the
        // drop is skipped.
        form.dsTempDoc.Close();
        form.dsSursa.Close();
        DropTempDoc();
    });
}
}  // namespace

void DropTempDoc() { u_frmLogIn->ConQulPg.ExecuteDirect(kDropTempDoc); }

void CreateTempDoc() { u_frmLogIn->ConQulPg.ExecuteDirect(kCreateTempDoc); }

TForm1::TForm1() : ui_(std::make_unique<Ui::TForm1>()) {
    ui_->setupUi(this);
    // These are borrowed pointers: setupUi makes the widgets children of the form, which deletes
    // them.
    Button1 = ui_->Button1;
    Button2 = ui_->Button2;
    DBGrid1 = ui_->DBGrid1;
    Memo1 = ui_->Memo1;
    Edit1 = ui_->Edit1;
    Button3 = ui_->Button3;
    // Must follow setupUi, whose size it freezes.
    FinishLayout();
    setWindowIcon(QIcon(QStringLiteral(":/MAINICON.xpm")));

    // Bound to the login window's connection, which exists by now.
    dsTempDoc.Connection = &u_frmLogIn->ConQulPg;
    dsTempDoc.CommandText = kSelectTempDoc;
    dsTempDoc.MaxBlobSize = -1;  // kept from the old component; no effect here
    dsTempDoc.Format = UserFormatSettings(QLocale::system());
    dsTempDoc.OnReconcileError = [this](SimpleDataSet& ds, const DbError& e, UpdateKind kind, ReconcileAction& action) {
        dsTempDocReconcileError(ds, e, kind, action);
    };
    dsouTempDoc.SetDataSet(&dsTempDoc);
    DBGrid1->SetDataSource(&dsouTempDoc);

    dsSursa.SessionName = "SessionDbf";
    dsSursa.Exclusive = true;
    SessionDbf.SessionName = "SessionDbf";

    OpenDialog1.Filter = QStringLiteral("dbf|*.dbf");
    OpenDialog1.DefaultExt = QStringLiteral("DBF");

    connect(Button1, &QPushButton::clicked, this, [this] { Handle([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { Handle([this] { Button2Click(); }); });
    connect(Button3, &QPushButton::clicked, this, [this] { Handle([this] { Button3Click(); }); });
}

// Defined here because destroying ui_ needs the complete Ui::TForm1 from the generated header.
TForm1::~TForm1() = default;

// "Incarca"
void TForm1::Button1Click() {
    Screen::SetCursor(crHourGlass);
    // Declared before anything that can throw, so a failed load also gets its normal cursor back.
    CursorRestore restore(crDefault);
    LoadErrors = 0;
    // Removes what an earlier load left, so that the table can be created anew.
    CloseDataSetsAndDropTempDoc(*this);
    CreateTempDoc();
    dsSursa.TableName = Edit1->text().toStdString();
    // Read before the source is opened, so a wrong CodePage setting stops the load with its own
    // message.
    dsSursa.FallbackCodePage = DbfFallbackCodePage(QLocale());
    dsSursa.Open();
    // Comes after CreateTempDoc, since its select reads that table.
    dsTempDoc.Open();
    CopySursaToTempDoc();
    Application::Instance().ProcessMessages();
}

void TForm1::CopySursaToTempDoc() {
    // First; while not Eof: Insert, each field's Value into FieldByName(FieldName), Post, Next.
    CopyRecords(dsSursa, dsTempDoc);
    // The result is kept for Button2Click, which refuses to import unless it is 0.
    LoadErrors = dsTempDoc.ApplyUpdates(0);
}

void TForm1::dsTempDocReconcileError(SimpleDataSet& /*DataSet*/, const DbError& E, UpdateKind /*UpdateKind*/,
                                     ReconcileAction& /*Action*/) {
    ShowMessage(QString::fromUtf8(E.what()));
}

// "Importa"
void TForm1::Button2Click() {
    if (LoadErrors != 0) {
        ShowMessage(QStringLiteral("Rezolvati intai erorile si apoi reincercati!"));
        // Leaves before the clean-up guard exists, so the loaded rows stay in the grid for
        // correction.
        return;
    }
    // Whatever happens below: close both datasets and drop the table, then the default cursor.
    const CursorRestore restore(crDefault);
    // Locals are destroyed in reverse order, so this runs before restore, and on an exception too.
    const auto cleanUp = qScopeGuard([this] { CloseDataSetsAndDropTempDoc(*this); });

    Memo1->Lines.Clear();
    Screen::SetCursor(crHourGlass);
    const PositionalSql statement = ToPositional(cmdImport);
    // The value travels as a text parameter beside the statement, so quotes in it need no
    // escaping.
    const SqlParam emitent{pgtype::Text, Emitent.toStdString()};
    // If this throws, the success message is skipped and Handle shows the error after the
    // clean-up.
    u_frmLogIn->ConQulPg.Execute(statement.text, {&emitent, 1});
    ShowMessage(QStringLiteral("S-au importat datele !"));
}

void TForm1::FormClose(QObject* /*Sender*/, CloseAction& /*Action*/) { Application::Instance().Terminate(); }

// "Alege fisier"
void TForm1::Button3Click() {
    // Closed before the dialog opens, so the grid loses its rows even when the choice is
    // cancelled.
    dsTempDoc.Close();
    dsSursa.Close();
    // Matters only while FileName is empty; afterwards the dialog starts in the folder of the last
    // chosen file.
    OpenDialog1.InitialDir = ExtractFilePath(Application::Instance().ExeName());
    if (OpenDialog1.Execute()) Edit1->setText(OpenDialog1.FileName);
}
