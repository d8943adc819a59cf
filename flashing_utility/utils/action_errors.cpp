#include "utils/action_errors.h"

#include <iostream>

#include "tool_runner/tool_runner.h"

void handle_press(const QString& what, const std::function<void()>& handler) {
    if (tool_run_in_progress()) {
        return;
    }
    report_errors(what, handler);
}

namespace {

// The details on the error stream; and, as a program started without a console shows no error
// stream, `summary` in the window.
void report_failure(const QString& what, const char* details, const QString& summary) {
    std::cerr << "Error in the action of \"" << what.toStdString() << "\": " << details
              << std::endl;
    emit tool_runs().run_failed(summary);
}

}  // namespace

void report_errors(const QString& what, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const tool_error& error) {
        report_failure(what, error.what(), error.summary());
    } catch (const std::exception& error) {
        report_failure(what, error.what(), QString::fromStdString(error.what()));
    } catch (...) {
        std::cerr << "Error in the action of \"" << what.toStdString()
                  << "\": unknown failure. Try again; if it persists, restart the utility."
                  << std::endl;
    }
}
