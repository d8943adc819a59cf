#include "app/app.h"

#include <QApplication>
#include <QDir>
#include <iostream>

#include "logs/output_log.h"
#include "utils/working_folders.h"
#include "window/main_window.h"

void create_app(const working_folders& folders) {
    main_window root(folders);
    root.show();
    // Qt ends the loop once the last independent window closes: the main window and every port
    // selection window, whichever goes last.
    QApplication::exec();
}

int utility_main(const QString& program_folder) {
    working_folders folders;
    try {
        folders = init_working_folders(program_folder);
    } catch (const std::exception& error) {
        std::cerr << "flashing-utility cannot start: " << error.what() << std::endl;
        return 1;
    }
    // In the data folder: the one folder of the utility's own that a person is shown.
    start_output_log(QDir(folders.data_folder).filePath(QString::fromLatin1(LOG_FILE_NAME)));
    create_app(folders);
    stop_output_log();
    return 0;
}
