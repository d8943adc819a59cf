#include "tool_runner/tool_runner.h"

#include <QCursor>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <array>
#include <cstdio>
#include <iostream>
#include <optional>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#endif

#include "logs/output_log.h"
#include "tool_runner/batch_tool.h"
#include "utils/utils.h"

namespace {

QString quoted(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}

enum class output_mode { pass_through, captured };

struct run_result {
    QString standard_output;
};

int runs_in_progress = 0;

// Drops the user's input to every window of the utility, and the window system's requests to
// close one, while a tool runs. Paint, resize, move and timer events pass, so the windows stay
// live.
class input_blocker : public QObject {
  protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::InputMethod:
            case QEvent::ContextMenu:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TabletPress:
            case QEvent::TabletRelease:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                return true;
            case QEvent::Close:
                // Asked of the window handle, whoever asks; refused, so the run's action still
                // has its windows when the tool has ended.
                if (receiver->isWindowType()) {
                    event->ignore();
                    return true;
                }
                return false;
            default:
                return false;
        }
    }
};

// One tool run from its start to its end: the input blocker, the busy cursor and the notices to
// the windows.
class run_scope {
  public:
    run_scope() {
        ++runs_in_progress;
        if (QCoreApplication* application = QCoreApplication::instance()) {
            application->installEventFilter(&blocker_);
        }
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
            QGuiApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
            cursor_set_ = true;
        }
        emit tool_runs().run_started();
    }
    ~run_scope() {
        if (cursor_set_) {
            QGuiApplication::restoreOverrideCursor();
        }
        if (QCoreApplication* application = QCoreApplication::instance()) {
            application->removeEventFilter(&blocker_);
        }
        --runs_in_progress;
        emit tool_runs().run_ended();
    }
    run_scope(const run_scope&) = delete;
    run_scope& operator=(const run_scope&) = delete;

  private:
    input_blocker blocker_;
    bool cursor_set_ = false;
};

// Writes a chunk of the tool's output to the utility's own stream of `channel`, byte for byte.
// Returns false once the stream cannot take more (closed, or its reader gone).
bool relay(output_channel channel, QByteArrayView bytes) {
    const bool to_output = channel == output_channel::standard_output;
    // Lines the utility itself wrote before must come first.
    if (to_output) {
        std::cout.flush();
        std::fflush(stdout);
    } else {
        std::cerr.flush();
        std::fflush(stderr);
    }
#ifdef Q_OS_WIN
    // Through the handle, not the C runtime: its text mode would change the line ends.
    const HANDLE handle = GetStdHandle(to_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, data, static_cast<DWORD>(left), &written, nullptr)) {
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
#else
    const int fd = to_output ? STDOUT_FILENO : STDERR_FILENO;
    // A reader that went away must end the relay, not the utility: SIGPIPE is held back during
    // the write and discarded if the write raised it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const char* data = bytes.data();
    size_t left = static_cast<size_t>(bytes.size());
    bool ok = true;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written >= 0) {
            data += written;
            left -= static_cast<size_t>(written);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    if (!ok && errno == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
#endif
}

// Tells the windows and throws: `summary` for the window, `report` for the error stream.
[[noreturn]] void fail_run(const QString& summary, const std::string& report) {
    emit tool_runs().run_failed(summary);
    throw tool_error(report);
}

QString with_last_line(QString summary, const QString& last_line) {
    if (!last_line.isEmpty()) {
        summary += QStringLiteral(": ") + last_line;
    }
    return summary;
}

QString locate_tool(const tool_command& command) {
    try {
        return find_tool(command.tool);
    } catch (const tool_error& error) {
        fail_run(command.tool + QStringLiteral(" was not found in \"") +
                     QDir::toNativeSeparators(DEPENDENCY_FOLDER) +
                     QStringLiteral("\" nor on the search path (PATH)."),
                 error.what());
    }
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
    const std::string name = quoted(command.tool).toStdString();
    if (process.exitStatus() == QProcess::CrashExit) {
        fail_run(with_last_line(command.tool + QStringLiteral(" crashed"), last_line),
                 "Chip tool " + name + " crashed (" + process.errorString().toStdString() +
                     ") running: " + command.command_line().toStdString() + ". " + what_to_do +
                     details);
    }
    if (process.exitCode() != 0) {
        fail_run(
            with_last_line(command.tool + QStringLiteral(" failed (exit status ") +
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
    if (const auto hazard = find_batch_hazard(command.arguments)) {
        const std::string path = QDir::toNativeSeparators(program).toStdString();
        fail_run(command.tool +
                     QStringLiteral(" was not started: it is a batch file and an "
                                    "argument holds ") +
                     quoted(hazard->character) + QLatin1Char('.'),
                 "Chip tool " + quoted(command.tool).toStdString() +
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

run_result run(const tool_command& command, output_mode mode) {
    if (tool_run_in_progress()) {
        throw tool_error("Chip tool " + quoted(command.tool).toStdString() +
                         " was not started: another chip tool is still running. Wait until it "
                         "has ended, then try again.");
    }
    const QString program = locate_tool(command);
#ifdef Q_OS_WIN
    refuse_batch_hazard(command, program);
#endif
    std::optional<run_scope> scope(std::in_place);

    // Declared before the process, which may still report output while it is destroyed.
    const bool passing_through = mode == output_mode::pass_through;
    std::array<bool, 2> relaying{passing_through, passing_through};
    std::array<QByteArray, 2> captured;
    tool_output_progress progress;
    QEventLoop loop;

    QProcess process;
    const auto take_output = [&](output_channel channel) {
        const auto index = static_cast<size_t>(channel);
        const QByteArray chunk = channel == output_channel::standard_output
                                     ? process.readAllStandardOutput()
                                     : process.readAllStandardError();
        if (chunk.isEmpty()) {
            return;
        }
        if (passing_through) {
            relaying[index] = relaying[index] && relay(channel, chunk);
            log_passed_output(channel == output_channel::standard_output ? logged_stream::output
                                                                         : logged_stream::errors,
                              chunk);
        } else {
            captured[index].append(chunk);
        }
        for (const progress_report& report : progress.feed(channel, chunk)) {
            emit tool_runs().progress_changed(report);
        }
    };
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { take_output(output_channel::standard_output); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { take_output(output_channel::standard_error); });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);

    process.setProgram(program);
    process.setArguments(command.arguments);
    process.setWorkingDirectory(DEPENDENCY_FOLDER);
    process.setProcessEnvironment(tool_environment());
    // Read, never forwarded by the system: the output shows the progress on its way through.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        scope.reset();
        fail_run(command.tool + QStringLiteral(" could not be started: ") + process.errorString(),
                 "Chip tool " + quoted(command.tool).toStdString() + " (" +
                     QDir::toNativeSeparators(program).toStdString() +
                     ") could not be started: " + process.errorString().toStdString() +
                     ". Check that it is a working program for this system and that you may "
                     "run it, then try again.");
    }
    // The tools never need input; an open channel could leave one waiting for it for ever.
    process.closeWriteChannel();
    if (process.state() != QProcess::NotRunning) {
        loop.exec();
    }
    // The application quitting ends every event loop at once; the tool (perhaps halfway through
    // writing the flash) still runs to its end.
    if (process.state() != QProcess::NotRunning) {
        process.waitForFinished(-1);
    }
    take_output(output_channel::standard_output);
    take_output(output_channel::standard_error);
    // The run is over for the windows before they hear how it ended.
    scope.reset();

    check_outcome(command, process, captured, progress.report().status);
    run_result result;
    if (mode == output_mode::captured) {
        result.standard_output = QString::fromLocal8Bit(captured[0]);
    }
    return result;
}

}  // namespace

QString tool_command::command_line(qsizetype quoted_index) const {
    QStringList parts{tool};
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        parts << (i == quoted_index ? quoted(arguments[i]) : arguments[i]);
    }
    return parts.join(QLatin1Char(' '));
}

QString find_tool(const QString& name) {
    QString found = QStandardPaths::findExecutable(name, {DEPENDENCY_FOLDER});
    if (found.isEmpty()) {
        found = QStandardPaths::findExecutable(name);
    }
    if (found.isEmpty()) {
        const std::string folder = QDir::toNativeSeparators(DEPENDENCY_FOLDER).toStdString();
        throw tool_error("Chip tool " + quoted(name).toStdString() +
                         " was not found, neither in the dependencies folder \"" + folder +
                         "\" nor on the search path (PATH). Put " + name.toStdString() +
                         " into \"" + folder +
                         "\" or install it so that it is on the search path, then try again.");
    }
    return found;
}

bool tool_run_in_progress() {
    return runs_in_progress > 0;
}

tool_run_monitor& tool_runs() {
    // Never destroyed: windows may still be connected to it while the program ends.
    static auto* const monitor = new tool_run_monitor;
    return *monitor;
}

int run_tool(const tool_command& command) {
    run(command, output_mode::pass_through);
    return 0;
}

QString run_tool_captured(const tool_command& command) {
    return run(command, output_mode::captured).standard_output;
}

tool_command erase_operation(const QString& port) {
    return {"esptool", {"--port", port, "erase_flash", "--force"}};
}

tool_command efuse_summary_operation(const QString& port) {
    return {"espefuse", {"--port", port, "summary", "--format", "json"}};
}

tool_command counter_burn_operation(const QString& port, quint64 value) {
    return {"espefuse",
            {"--port", port, "--chip", "esp32", "burn_efuse", "FLASH_CRYPT_CNT",
             QString::number(value), "--do-not-confirm"}};
}

tool_command config_burn_operation(const QString& port) {
    return {"espefuse",
            {"--port", port, "--chip", "esp32", "burn_efuse", "FLASH_CRYPT_CONFIG", "0xF",
             "--do-not-confirm"}};
}

tool_command flash_write_operation(const QString& port, const QString& address,
                                   const QString& image_path, bool encrypt) {
    tool_command command{"esptool",
                         {"--port", port, "-b", "115200", "--before", "default_reset", "--after",
                          "hard_reset", "--chip", "esp32", "write_flash", "--flash_mode", "dio",
                          "--flash_size", "detect", "--flash_freq", "40m", address, image_path}};
    if (encrypt) {
        command.arguments << "--encrypt";
    }
    return command;
}

tool_command key_generation_operation(const QString& key_path) {
    return {"espsecure",
            {"generate_signing_key", "--version", "1", "--scheme", "ecdsa256", key_path}};
}

// "sign_data" cannot make a key digest (it needs a version and a data file); the digest of the
// public key that version 2 signing pairs with comes from "digest_sbv2_public_key".
tool_command key_digest_operation(const QString& key_path, const QString& digest_path) {
    return {"espsecure",
            {"digest_sbv2_public_key", "--keyfile", key_path, "--output", digest_path}};
}

tool_command image_signing_operation(const QString& key_path, const QString& signed_path,
                                     const QString& input_path) {
    return {"espsecure",
            {"sign_data", "--version", "2", "--keyfile", key_path, "--output", signed_path,
             input_path}};
}
