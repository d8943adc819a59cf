/*
 * Prepares the console, creates the application, routes Qt's messages, then runs the utility.
 */
#include <QApplication>

#include "app.h"
#include "console_output.h"
#include "output_log.h"

int main(int argc, char* argv[]) {
    prepare_console_output();
    QApplication app(argc, argv);
    route_qt_messages();
    return utility_main(QCoreApplication::applicationDirPath());
}
