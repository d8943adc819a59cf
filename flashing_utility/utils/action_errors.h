#pragma once

// The boundary of every event handler of the utility's windows: a failure ends the handler only.

#include <QString>
#include <functional>

// Runs the handler of a button of the utility's windows through report_errors, unless a chip tool
// is running: then the press is ignored, so that one action runs at a time.
void handle_press(const QString& what, const std::function<void()>& handler);

// Runs one event handler of the utility. A failure ends the handler only: it is reported with its
// details on standard error, naming `what` was running, and in the main window's status line
// (a failed tool run by its summary, any other failure by its message); the windows
// stay usable.
void report_errors(const QString& what, const std::function<void()>& handler);
