// The program's main block.
#include "Application.h"
#include "Main.h"
#include "U_frmImportVek.h"

#include <QApplication>

namespace {

int ImportKelvoMain() {
    kelvo::app::Application& Application = kelvo::app::Application::Instance();
    Application.Initialize();
    Application.CreateForm(u_frmLogIn);
    Application.CreateForm(Form1);
    Application.Run();
    Application.DestroyForms();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Qt gets the program's name and nothing else of the command line.
    char fallbackName[] = "ImportKelvo";
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
    QApplication qtApp(qtArgc, qtArgv);
    return ImportKelvoMain();
}
