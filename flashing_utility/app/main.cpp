/*
 * Sets up console, application object and message routing in that order, then runs the utility.
 */
#include <QApplication>

#include "app/app.h"
#include "app/console_output.h"
#include "logs/output_log.h"

int main(int argc, char* argv[]) {
    prepare_console_output();
    QApplication app(argc, argv);
    route_qt_messages();
    // applicationDirPath needs the application object created above.
    return utility_main(QCoreApplication::applicationDirPath());
}
