#include "utils/action_errors.h"

#include <iostream>

#include "tool_runner/tool_runner.h"

void handle_press(const QString& what, const std::function<void()>& handler) {
    if (tool_run_in_progress()) {
        return;
    }
    report_errors(what, handler);
}

void report_errors(const QString& what, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        std::cerr << "Error in the action of \"" << what.toStdString() << "\": " << error.what()
                  << std::endl;
        // A program started without a console shows no error stream: the window says it too. A
        // failed tool run has its summary there already, from the runner.
        if (dynamic_cast<const tool_error*>(&error) == nullptr)
            emit tool_runs().run_failed(QString::fromStdString(error.what()));
    } catch (...) {
        std::cerr << "Error in the action of \"" << what.toStdString()
                  << "\": unknown failure. Try again; if it persists, restart the utility."
                  << std::endl;
    }
}
