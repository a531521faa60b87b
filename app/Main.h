// The login window: the program's one database connection, the login query, the message relay.
#pragma once

#include "Form.h"
#include "db/dataset/SimpleDataSet.h"
#include "db/pg/SQLConnection.h"
#include "db/pg/SQLMonitor.h"

#include <memory>
#include <optional>
#include <string_view>

class QLabel;
class QLineEdit;
class QPushButton;
namespace Ui {
class Tu_frmLogIn;
}

class Tu_frmLogIn : public kelvo::app::Form {
    Q_OBJECT
public:
    Tu_frmLogIn();
    ~Tu_frmLogIn() override;

    kelvo::db::SQLConnection ConQulPg{"ConQulPg"};
    QLineEdit* Edit1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* Button1 = nullptr;
    kelvo::db::SimpleDataSet dsEmitent{"dsEmitent"};

    void Button1Click();
    void Edit1KeyPress(char& Key);
    void Edit2KeyPress(char& Key);
    void FormCreate();
    void SQLMonitor1LogTrace(kelvo::db::SQLMonitor& Sender, const kelvo::db::SQLTRACEDesc* CBInfo);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<Ui::Tu_frmLogIn> ui_;
    std::unique_ptr<kelvo::db::SQLMonitor> monitor_;
};

extern Tu_frmLogIn* u_frmLogIn;
extern kelvo::db::SQLMonitor* SQLMonitor1;

// The line a trace text adds to the log: what follows its first "(N):", when the text holds "(N)".
std::optional<std::string_view> LogLineOfTrace(std::string_view text) noexcept;
