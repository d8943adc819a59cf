#include <QApplication>

#include "app.h"
#include "console_output.h"

int main(int argc, char* argv[]) {
    prepare_console_output();
    QApplication app(argc, argv);
    return utility_main(QCoreApplication::applicationDirPath());
}
