// The import window: choosing the dBase file, loading it into the session's temporary table, the import.
#pragma once

#include "DataSource.h"
#include "Form.h"
#include "OpenDialog.h"
#include "db/dataset/SimpleDataSet.h"
#include "db/dbf/Dbf.h"

#include <QString>

#include <cstdint>
#include <memory>

class QLineEdit;
class QPushButton;
namespace kelvo::app {
class DBGrid;
class Memo;
}  // namespace kelvo::app
namespace Ui {
class TForm1;
}

class TForm1 : public kelvo::app::Form {
    Q_OBJECT
public:
    TForm1();
    ~TForm1() override;

    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    // Declared ahead of dsouTempDoc, so on destruction the data source goes first, while the
    // dataset it may refer to still exists.
    kelvo::db::SimpleDataSet dsTempDoc{"dsTempDoc"};
    kelvo::app::DataSource dsouTempDoc;
    kelvo::app::DBGrid* DBGrid1 = nullptr;
    kelvo::app::Memo* Memo1 = nullptr;
    kelvo::db::dbf::Table dsSursa{"dsSursa"};
    kelvo::db::dbf::Session SessionDbf;
    kelvo::app::OpenDialog OpenDialog1;
    QLineEdit* Edit1 = nullptr;
    QPushButton* Button3 = nullptr;
    QString Emitent;

    void Button1Click();
    void Button2Click();
    void dsTempDocReconcileError(kelvo::db::SimpleDataSet& DataSet, const kelvo::db::DbError& E,
                                 kelvo::db::UpdateKind UpdateKind, kelvo::db::ReconcileAction& Action);
    void FormClose(QObject* Sender, kelvo::app::CloseAction& Action);
    void Button3Click();

    void CopySursaToTempDoc();

protected:
    // Routes the base form's close hook to FormClose with the form itself as Sender; Action is
    // passed by reference, so what FormClose sets reaches the caller.
    void DoClose(kelvo::app::CloseAction& action) override { FormClose(this, action); }

private:
    // Ui::TForm1 is just forward-declared here, so the destructor must be defined in a source file
    // that sees the full type; defaulting it in this header would not compile.
    std::unique_ptr<Ui::TForm1> ui_;
};

extern TForm1* Form1;
// Rows the server refused during the last load's apply.
extern std::int32_t LoadErrors;

void DropTempDoc();
void CreateTempDoc();
