#pragma once

// The utility's entry: working folders, log file, main window and event loop.

#include <QString>

#include "utils/working_folders.h"

// Builds and shows the main window, whose actions work in `folders`, and runs the event loop until
// the main window and every port selection window are closed.
void create_app(const working_folders& folders);

// The program after QApplication exists: makes the working folders beside `program_folder`
// (reporting a failure on standard error), then runs the window with its log file in the data
// folder. Returns the exit status.
int utility_main(const QString& program_folder);
