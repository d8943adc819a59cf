// The chip tool runner against fixture tools that record how they were started.

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "tool_runner/tool_runner.h"
#include "utility_test_support.h"
#include "utils/working_folders.h"

namespace {

// Starts small shell scripts in place of the chip tools through run_tool and run_tool_captured,
// and checks how they were started, where their output went and how failures are reported. Both
// calls return only when the tool has ended, so handlers for progress_changed are connected first
// and run inside the call. The scripts written by the fixture record their program, arguments and
// working folder, which the tests read back afterwards. Failures arrive as a tool_error, with a
// full report in what() and a short sentence in summary().
class ToolRunner : public utility_environment {};

TEST_F(ToolRunner, PrefersTheDependenciesFolderAndRunsThereEvenForToolsOnTheSearchPath) {
    write_tool(QStringLiteral("esptool"), exit_with(0));
    // esptool exists in both places and espsecure only on the search path, so the first call tests
    // the preference and the second the fallback.
    tools->write(search_path_folder(), QStringLiteral("esptool"), exit_with(0));
    tools->write(search_path_folder(), QStringLiteral("espsecure"), exit_with(0));

    run_tool({QStringLiteral("esptool"), {QStringLiteral("version")}}, folders.dependency_folder);
    run_tool({QStringLiteral("espsecure"), {QStringLiteral("version")}}, folders.dependency_folder);

    const auto calls = tools->calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(QFileInfo(calls[0].program).absolutePath(),
              QDir(folders.dependency_folder).absolutePath());
    EXPECT_EQ(QFileInfo(calls[1].program).absolutePath(),
              QDir(search_path_folder()).absolutePath());
    for (const tool_call& call : calls) {
        // Canonical paths resolve symbolic links, so a temporary folder reached through a link
        // still compares equal.
        EXPECT_EQ(QDir(call.working_directory).canonicalPath(),
                  QDir(folders.dependency_folder).canonicalPath());
    }
}

TEST_F(ToolRunner, PassesEachArgumentWholeWithoutAShell) {
    write_tool(QStringLiteral("esptool"), exit_with(0));
    // Each entry would come out changed if a shell read it: the empty one would vanish, $HOME and
    // * would be expanded, the semicolon would start a second command, and spaces would split or
    // trim the text.
    const QStringList arguments{QStringLiteral("/tmp/my images/app v2.bin"),
                                QString(),
                                QStringLiteral("a\"b'c"),
                                QStringLiteral("$HOME"),
                                QStringLiteral("*"),
                                QStringLiteral("x; rm -rf y"),
                                QStringLiteral("  padded  ")};
    run_tool({QStringLiteral("esptool"), arguments}, folders.dependency_folder);

    const auto calls = tools->calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].arguments, arguments);
}

TEST_F(ToolRunner, CapturesOnlyStandardOutputOfTheSummary) {
    write_tool(QStringLiteral("espefuse"),
               QStringLiteral("echo 'to the error stream' >&2\nprintf 'line 1\\nline 2\\n'\n"));
    // Captures the descriptors themselves, so that bytes written past the C++ streams are seen
    // too.
    const descriptor_capture output(STDOUT_FILENO);
    const descriptor_capture errors(STDERR_FILENO);
    EXPECT_EQ(run_tool_captured({QStringLiteral("espefuse"), {}}, folders.dependency_folder),
              QStringLiteral("line 1\nline 2\n"));
    EXPECT_EQ(output.bytes(), QByteArray()) << "captured output passed through as well";
    // The error stream of a successful captured run is not passed on either.
    EXPECT_EQ(errors.bytes(), QByteArray());
}

TEST_F(ToolRunner, PassesTheOutputThroughByteForByteAsItArrives) {
    // The pauses make the output arrive in pieces, with the number 10 cut after its first digit.
    // The bytes 377 and 376 (octal) are not valid UTF-8, a zero byte follows them, and the last
    // line has no end; none of this may be changed or held back.
    write_tool(QStringLiteral("esptool"),
               QStringLiteral("printf 'esptool.py v4.7.0\\r\\n'; sleep 0.02\n"
                              "printf 'Writing at 0x00010000... (1'; sleep 0.02\n"
                              "printf '0 %%)\\r'; printf 'err one\\n' >&2; sleep 0.02\n"
                              "printf '\\377\\376\\000 raw'; printf 'err\\rtwo' >&2; sleep 0.02\n"
                              "printf '\\nno line end'\n"));
    std::vector<int> percents;
    // Declared after `percents`, so it is destroyed first and cuts the connection before the list
    // used by the handler is gone.
    QObject context;
    QObject::connect(
        &tool_runs(), &tool_run_monitor::progress_changed, &context,
        [&](const progress_report& report) {
            if (report.percent && (percents.empty() || percents.back() != *report.percent)) {
                percents.push_back(*report.percent);
            }
        });
    QByteArray output;
    QByteArray errors;
    {
        const descriptor_capture output_capture(STDOUT_FILENO);
        const descriptor_capture error_capture(STDERR_FILENO);
        run_tool({QStringLiteral("esptool"), {}}, folders.dependency_folder);
        // Copied out here, as the captures live only in this block.
        output = output_capture.bytes();
        errors = error_capture.bytes();
    }
    // The length is given because the text holds a zero byte, where a plain C string would end: 19
    // bytes for the version line, 32 for the progress line, 8 for the raw part with its newline
    // and 11 for the last piece.
    EXPECT_EQ(output, QByteArray("esptool.py v4.7.0\r\nWriting at 0x00010000... (10 %)\r"
                                 "\xff\xfe\0 raw\nno line end",
                                 70));
    EXPECT_EQ(errors, QByteArray("err one\nerr\rtwo"));
    // A 1 in front of the 10 would mean that the cut number was read too early.
    EXPECT_EQ(percents, std::vector<int>{10});
}

TEST_F(ToolRunner, RefusesASecondRunWhileOneIsInProgress) {
    const QString go = temporary->filePath(QStringLiteral("go"));
    write_tool(QStringLiteral("esptool"), QStringLiteral("echo started\n") + wait_for_file(go));
    write_tool(QStringLiteral("espsecure"), exit_with(0));
    std::string refusal;
    QObject context;
    QObject::connect(&tool_runs(), &tool_run_monitor::progress_changed, &context, [&] {
        // Progress may be signalled more than once; only the first signal tries the second run.
        if (!refusal.empty()) {
            return;
        }
        try {
            run_tool({QStringLiteral("espsecure"), {}}, folders.dependency_folder);
            // Reached only if the second run was let through. The text is not empty, so the
            // attempt is not repeated, and it lacks the expected words, so the test fails.
            refusal = "none";
        } catch (const tool_error& error) {
            refusal = error.what();
        }
        // Done whatever the outcome, or the first tool would go on waiting and the call below
        // would not return.
        QFile(go).open(QIODevice::WriteOnly);
    });
    run_tool({QStringLiteral("esptool"), {}}, folders.dependency_folder);
    EXPECT_NE(refusal.find("another chip tool is still running"), std::string::npos) << refusal;
    // espsecure never started: the refusal comes before the program is launched.
    EXPECT_EQ(tools->command_lines(), std::vector<QStringList>{{"esptool"}});
    EXPECT_FALSE(tool_run_in_progress());
}

// One way for esptool to fail, with the pieces its report must contain and the start of its short
// sentence. The text DEPENDENCY_FOLDER stands for a path known only at run time.
struct failing_run {
    const char* name;
    const char* tool_body;  // null: no such tool anywhere
    std::vector<const char*> expected_parts;
    const char* summary_start;  // the window's sentence begins so
};

class ToolRunnerFailure : public ToolRunner, public ::testing::WithParamInterface<failing_run> {};

TEST_P(ToolRunnerFailure, RaisesAnErrorNamingTheToolAndWhatToDo) {
    const failing_run& run = GetParam();
    if (run.tool_body != nullptr) {
        write_tool(QStringLiteral("esptool"), QString::fromUtf8(run.tool_body));
    }
    // Both ways of running a tool must report the same failure alike, so each row goes through
    // both.
    for (const bool captured : {false, true}) {
        SCOPED_TRACE(captured ? "captured" : "passed through");
        const tool_command command{QStringLiteral("esptool"), {QStringLiteral("erase_flash")}};
        try {
            if (captured) {
                run_tool_captured(command, folders.dependency_folder);
            } else {
                run_tool(command, folders.dependency_folder);
            }
            // Reached only if nothing was thrown; without it, a run that wrongly succeeds would
            // pass unnoticed.
            ADD_FAILURE() << "no error raised";
        } catch (const tool_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("\"esptool\""), std::string::npos) << message;
            EXPECT_NE(message.find("try again"), std::string::npos) << message;
            for (const char* part : run.expected_parts) {
                // Comparing as std::string compares the characters; two const char pointers would
                // compare addresses.
                const std::string expected = std::string(part) == "DEPENDENCY_FOLDER"
                                                 ? folders.dependency_folder.toStdString()
                                                 : part;
                EXPECT_NE(message.find(expected), std::string::npos) << message;
            }
            // The window's sentence travels with the report, and is no copy of it.
            EXPECT_TRUE(error.summary().startsWith(QString::fromUtf8(run.summary_start)))
                << error.summary().toStdString();
            EXPECT_NE(error.summary().toStdString(), message);
        }
    }
}

// `$$` is the script's own process number, so the shell kills itself and ends by a signal, which
// must be reported as a crash and not as an exit status. Only the first row also looks for the
// command line in the report.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolRunnerFailure,
    ::testing::Values(
        failing_run{"NonZeroStatus",
                    "exit 3\n",
                    {"exit status 3", "esptool erase_flash"},
                    "esptool failed (exit status 3)"},
        failing_run{"StatusOne", "exit 1\n", {"exit status 1"}, "esptool failed (exit status 1)"},
        failing_run{"Missing",
                    nullptr,
                    {"not found", "DEPENDENCY_FOLDER", "search path"},
                    "esptool was not found in \""},
        failing_run{"Crash", "kill -KILL $$\n", {"crashed"}, "esptool crashed"}),
    [](const ::testing::TestParamInfo<failing_run>& info) { return info.param.name; });

TEST_F(ToolRunner, ToolThatCannotStartIsReported) {
    // An interpreter that does not exist: the tool is found but the system cannot start it.
    const QString path = QDir(folders.dependency_folder).filePath(QStringLiteral("espsecure"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/nonexistent/interpreter\n");
    // Closing writes the buffered text out, and Linux refuses to execute a file that is still open
    // for writing.
    file.close();
    // The right to execute lets the tool be found, so the failure comes from starting it and not
    // from the search.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    try {
        run_tool({QStringLiteral("espsecure"), {}}, folders.dependency_folder);
        ADD_FAILURE() << "no error raised";
    } catch (const tool_error& error) {
        EXPECT_NE(std::string(error.what()).find("could not be started"), std::string::npos)
            << error.what();
    }
}

TEST_F(ToolRunner, FailedSummaryReportsItsErrorOutput) {
    // The message goes to standard error, which a captured run does not return; on failure it has
    // to turn up in the error's report.
    write_tool(QStringLiteral("espefuse"),
               QStringLiteral("echo 'A fatal error occurred: Could not open /dev/ttyUSB9' >&2\n"
                              "exit 2\n"));
    try {
        run_tool_captured(efuse_summary_operation(QStringLiteral("/dev/ttyUSB9")),
                          folders.dependency_folder);
        ADD_FAILURE() << "no error raised";
    } catch (const tool_error& error) {
        EXPECT_NE(std::string(error.what()).find("Could not open /dev/ttyUSB9"), std::string::npos)
            << error.what();
    }
}

}  // namespace
