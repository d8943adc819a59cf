#include "tool_runner/tool_runner.h"

#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <array>
#include <optional>
#include <string_view>

#include "logs/output_log.h"
#include "logs/print_line.h"
#include "tool_runner/batch_tool.h"
#include "tool_runner/output_relay.h"

namespace {

QString quoted(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}

enum class output_mode { pass_through, captured };

struct run_result {
    QString standard_output;
};

// `summary` for the window, `report` for the error stream; the boundary of the event handler
// tells both.
[[noreturn]] void fail_run(const QString& summary, const std::string& report) {
    throw tool_error(summary, report);
}

QString with_last_line(QString summary, const QString& last_line) {
    if (!last_line.isEmpty()) {
        summary += QStringLiteral(": ") + last_line;
    }
    return summary;
}

// The tools' environment: the utility's own, with Python's output buffering off.
QProcessEnvironment tool_environment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    return environment;
}

// The captured output of a failed run for the error stream, under `heading`; nothing if empty.
std::string captured_section(const char* heading, const QByteArray& bytes) {
    const QString text = QString::fromLocal8Bit(bytes).trimmed();
    return text.isEmpty() ? std::string() : std::string("\n") + heading + "\n" + text.toStdString();
}

void check_outcome(const tool_command& command, const QProcess& process,
                   const std::array<QByteArray, 2>& captured, const QString& last_line) {
    const std::string what_to_do =
        "Check the tool's messages, that the board is attached to the chosen port and that the "
        "files named exist, then try again.";
    const std::string details = captured_section("Its output:", captured[0]) +
                                captured_section("Its error output:", captured[1]);
    const std::string name = quoted(command.tool()).toStdString();
    if (process.exitStatus() == QProcess::CrashExit) {
        fail_run(with_last_line(command.tool() + QStringLiteral(" crashed"), last_line),
                 "Chip tool " + name + " crashed (" + process.errorString().toStdString() +
                     ") running: " + command.command_line().toStdString() + ". " + what_to_do +
                     details);
    }
    if (process.exitCode() != 0) {
        fail_run(
            with_last_line(command.tool() + QStringLiteral(" failed (exit status ") +
                               QString::number(process.exitCode()) + QLatin1Char(')'),
                           last_line),
            "Chip tool " + name + " ended with exit status " + std::to_string(process.exitCode()) +
                " running: " + command.command_line().toStdString() + ". " + what_to_do + details);
    }
}

#ifdef Q_OS_WIN
// cmd.exe would read the arguments of a batch file as commands: such a run is refused.
void refuse_batch_hazard(const tool_command& command, const QString& program) {
    if (!is_batch_program(program))
        return;
    if (const auto hazard = find_batch_hazard(command.arguments())) {
        const std::string path = QDir::toNativeSeparators(program).toStdString();
        fail_run(command.tool() +
                     QStringLiteral(" was not started: it is a batch file and an "
                                    "argument holds ") +
                     quoted(hazard->character) + QLatin1Char('.'),
                 "Chip tool " + quoted(command.tool()).toStdString() +
                     " was not started: it is a batch file (" + path +
                     "), which Windows runs through cmd.exe, and its argument " +
                     quoted(hazard->argument).toStdString() + " holds " +
                     quoted(hazard->character).toStdString() +
                     ", which cmd.exe would take as a command. Rename the file or folder so "
                     "that the path holds none of % ! ^ & | < > \", or install the chip "
                     "tool as a program (.exe), then try again.");
    }
}
#endif

void refuse_second_run(const tool_command& command) {
    if (tool_run_in_progress()) {
        fail_run(command.tool() + QStringLiteral(" was not started: another chip tool is still "
                                                 "running."),
                 "Chip tool " + quoted(command.tool()).toStdString() +
                     " was not started: another chip tool is still running. Wait until it has "
                     "ended, then try again.");
    }
}

// Takes a run's output as it arrives: passes it on to the utility's own streams (and its log) or
// keeps it, and follows the progress that it shows.
class output_taker {
  public:
    explicit output_taker(output_mode mode)
        : passing_through_(mode == output_mode::pass_through),
          relaying_{passing_through_, passing_through_} {}

    void take(output_channel channel, const QByteArray& chunk) {
        if (chunk.isEmpty()) {
            return;
        }
        const auto index = static_cast<size_t>(channel);
        if (passing_through_) {
            relaying_[index] = relaying_[index] && relay_tool_output(channel, chunk);
            log_passed_output(channel == output_channel::standard_output ? logged_stream::output
                                                                         : logged_stream::errors,
                              std::string_view(chunk.constData(), chunk.size()));
        } else {
            captured_[index].append(chunk);
        }
        for (const progress_report& report : progress_.feed(channel, chunk)) {
            emit tool_runs().progress_changed(report);
        }
    }

    // Standard output and error output as kept; empty when passed on.
    const std::array<QByteArray, 2>& captured() const { return captured_; }
    // The last line of output that the window shows.
    const QString& last_line() const { return progress_.report().status; }

  private:
    bool passing_through_;
    std::array<bool, 2> relaying_;  // false once a stream of the utility took no more
    std::array<QByteArray, 2> captured_;
    tool_output_progress progress_;
};

QByteArray read_channel(QProcess& process, output_channel channel) {
    return channel == output_channel::standard_output ? process.readAllStandardOutput()
                                                      : process.readAllStandardError();
}

// Starts `program` for `command` in `folder`; false when it could not start.
bool start_tool(QProcess& process, const QString& program, const tool_command& command,
                const QString& folder) {
    process.setProgram(program);
    process.setArguments(command.arguments());
    process.setWorkingDirectory(folder);
    process.setProcessEnvironment(tool_environment());
    // Read, never forwarded by the system: the output shows the progress on its way through.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        return false;
    }
    // The tools never need input; an open channel could leave one waiting for it for ever.
    process.closeWriteChannel();
    return true;
}

[[noreturn]] void fail_start(const tool_command& command, const QString& program,
                             const QProcess& process) {
    fail_run(command.tool() + QStringLiteral(" could not be started: ") + process.errorString(),
             "Chip tool " + quoted(command.tool()).toStdString() + " (" +
                 QDir::toNativeSeparators(program).toStdString() +
                 ") could not be started: " + process.errorString().toStdString() +
                 ". Check that it is a working program for this system and that you may run it, "
                 "then try again.");
}

// Handles events until the tool has ended.
void wait_for_end(QProcess& process, QEventLoop& loop) {
    if (process.state() != QProcess::NotRunning) {
        loop.exec();
    }
    // The application quitting ends every event loop at once; the tool (perhaps halfway through
    // writing the flash) still runs to its end.
    if (process.state() != QProcess::NotRunning) {
        process.waitForFinished(-1);
    }
}

run_result run(const tool_command& command, const QString& dependency_folder, output_mode mode) {
    refuse_second_run(command);
    const QString program = find_tool(command.tool(), dependency_folder);
#ifdef Q_OS_WIN
    refuse_batch_hazard(command, program);
#endif
    std::optional<run_scope> scope(std::in_place);

    // Declared before the process, which may still report output while it is destroyed.
    output_taker output(mode);
    QEventLoop loop;
    QProcess process;
    const auto take = [&](output_channel channel) {
        output.take(channel, read_channel(process, channel));
    };
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { take(output_channel::standard_output); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { take(output_channel::standard_error); });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);

    if (!start_tool(process, program, command, dependency_folder)) {
        scope.reset();
        fail_start(command, program, process);
    }
    wait_for_end(process, loop);
    take(output_channel::standard_output);
    take(output_channel::standard_error);
    // The run is over for the windows before they hear how it ended.
    scope.reset();

    check_outcome(command, process, output.captured(), output.last_line());
    run_result result;
    if (mode == output_mode::captured) {
        result.standard_output = QString::fromLocal8Bit(output.captured()[0]);
    }
    return result;
}

}  // namespace

QString find_tool(const QString& name, const QString& dependency_folder) {
    QString found = QStandardPaths::findExecutable(name, {dependency_folder});
    if (found.isEmpty()) {
        found = QStandardPaths::findExecutable(name);
    }
    if (found.isEmpty()) {
        const std::string folder = QDir::toNativeSeparators(dependency_folder).toStdString();
        fail_run(name + QStringLiteral(" was not found in \"") +
                     QDir::toNativeSeparators(dependency_folder) +
                     QStringLiteral("\" nor on the search path (PATH)."),
                 "Chip tool " + quoted(name).toStdString() +
                     " was not found, neither in the dependencies folder \"" + folder +
                     "\" nor on the search path (PATH). Put " + name.toStdString() + " into \"" +
                     folder + "\" or install it so that it is on the search path, then try again.");
    }
    return found;
}

int run_tool(const tool_command& command, const QString& dependency_folder) {
    run(command, dependency_folder, output_mode::pass_through);
    return 0;
}

int run_tool_echoed(const tool_command& command, const QString& dependency_folder) {
    print_line(command.echo_line());
    return run_tool(command, dependency_folder);
}

QString run_tool_captured(const tool_command& command, const QString& dependency_folder) {
    return run(command, dependency_folder, output_mode::captured).standard_output;
}
