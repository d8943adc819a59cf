// The boundary of the utility's event handlers: every failure reaches the window once, with its
// summary, and the error stream with its details.

#include <QSignalSpy>
#include <stdexcept>

#include "tool_runner/tool_runner.h"
#include "utility_test_support.h"
#include "utils/action_errors.h"
#include "utils/working_folders.h"

namespace {

class ActionErrors : public utility_environment {};

struct boundary_case {
    const char* name;
    const char* tool_body;  // the esptool that the handler runs; null: the handler throws itself
    const char* window;     // what the window is told
    const char* details;    // a part of the error stream's report that the window is not told
};

class ActionFailure : public ActionErrors, public ::testing::WithParamInterface<boundary_case> {};

TEST_P(ActionFailure, ReachesTheWindowOnceAndTheErrorStreamWithItsDetails) {
    const boundary_case& row = GetParam();
    if (row.tool_body != nullptr) {
        write_tool(QStringLiteral("esptool"), QString::fromUtf8(row.tool_body));
    }
    QSignalSpy failures(&tool_runs(), &tool_run_monitor::run_failed);
    report_errors(QStringLiteral("Erase Flash"), [&] {
        if (row.tool_body == nullptr) {
            throw std::runtime_error(row.window);
        }
        run_tool({QStringLiteral("esptool"), {QStringLiteral("erase_flash")}},
                 folders.dependency_folder);
    });
    ASSERT_EQ(failures.count(), 1);
    EXPECT_EQ(failures[0][0].toString().toStdString(), row.window);
    const std::string errors = err->text();
    EXPECT_NE(errors.find("Error in the action of \"Erase Flash\": "), std::string::npos) << errors;
    EXPECT_NE(errors.find(row.details), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ActionFailure,
    ::testing::Values(
        boundary_case{"ToolRun", "echo 'A fatal error occurred: no port' >&2; exit 2\n",
                      "esptool failed (exit status 2): A fatal error occurred: no port",
                      "ended with exit status 2 running: esptool erase_flash"},
        boundary_case{"OtherFailure", nullptr, "The old signing key could not be moved aside.",
                      "The old signing key could not be moved aside."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActionErrors, AHandlerThatSucceedsTellsNothing) {
    write_tool(QStringLiteral("esptool"), exit_with(0));
    QSignalSpy failures(&tool_runs(), &tool_run_monitor::run_failed);
    report_errors(QStringLiteral("Erase Flash"), [&] {
        run_tool({QStringLiteral("esptool"), {}}, folders.dependency_folder);
    });
    EXPECT_EQ(failures.count(), 0);
    EXPECT_EQ(err->text(), std::string());
}

}  // namespace
