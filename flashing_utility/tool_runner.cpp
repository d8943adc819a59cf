/*
 * Builds the command lines of the chip tools and runs them. The *_operation functions only fill a
 * tool_command with a tool name and arguments; nothing touches the board until run_tool or
 * run_tool_captured gets it. Both go through run, which finds the program, waits for it to end and
 * turns a failed start, a crash or a non-zero exit status into a tool_error. A caller that gets a
 * result back therefore knows that the tool reported success.
 */
#include "tool_runner.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include "utils.h"

namespace {

QString quoted(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}

enum class output_mode { pass_through, captured };

// Stays empty in pass_through mode, where the output never enters this process's buffers.
struct run_result {
    QString standard_output;
};

// Blocks the calling thread until the tool ends. A missing program throws from find_tool before
// any process exists.
run_result run(const tool_command& command, output_mode mode) {
    const QString program = find_tool(command.tool);

    QProcess process;
    process.setProgram(program);
    process.setArguments(command.arguments);
    // The tool resolves relative paths in its arguments against this folder, so files elsewhere
    // need absolute paths.
    process.setWorkingDirectory(DEPENDENCY_FOLDER);
    // Separate channels keep error messages out of the captured text, which has to stay parseable.
    // Forwarded channels show the tool's output while it is still running.
    process.setProcessChannelMode(mode == output_mode::captured ? QProcess::SeparateChannels
                                                                : QProcess::ForwardedChannels);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        throw tool_error("Chip tool " + quoted(command.tool).toStdString() + " (" +
                         QDir::toNativeSeparators(program).toStdString() +
                         ") could not be started: " + process.errorString().toStdString() +
                         ". Check that it is a working program for this system and that you may "
                         "run it, then try again.");
    }
    // The tools never need input; an open channel could leave one waiting for it for ever.
    process.closeWriteChannel();
    // There is no time limit. QProcess goes on reading both channels while it waits, so a captured
    // tool with much output does not stall on a full pipe.
    process.waitForFinished(-1);

    run_result result;
    QString error_output;
    if (mode == output_mode::captured) {
        result.standard_output = QString::fromLocal8Bit(process.readAllStandardOutput());
        error_output = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    }
    const std::string what_to_do =
        "Check the tool's messages, that the board is attached to the chosen port and that the "
        "files named exist, then try again.";
    // Empty in pass_through mode too, where the tool's messages have already gone out on the
    // utility's own streams.
    const std::string details = error_output.isEmpty()
                                    ? std::string()
                                    : "\nIts error output:\n" + error_output.toStdString();
    // Tested before the exit code, which means nothing after a crash.
    if (process.exitStatus() == QProcess::CrashExit) {
        throw tool_error("Chip tool " + quoted(command.tool).toStdString() + " crashed (" +
                         process.errorString().toStdString() + ") running: " +
                         command.command_line().toStdString() + ". " + what_to_do + details);
    }
    if (process.exitCode() != 0) {
        throw tool_error("Chip tool " + quoted(command.tool).toStdString() +
                         " ended with exit status " + std::to_string(process.exitCode()) +
                         " running: " + command.command_line().toStdString() + ". " + what_to_do +
                         details);
    }
    return result;
}

}  // namespace

// Text for people only: run passes the arguments as a list, so the quotes never reach the tool.
// The index counts arguments without the tool name: with sign_data and my.bin as arguments, index
// 1 puts the quotes round my.bin. An index that matches no argument quotes nothing.
QString tool_command::command_line(qsizetype quoted_index) const {
    QStringList parts{tool};
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        parts << (i == quoted_index ? quoted(arguments[i]) : arguments[i]);
    }
    return parts.join(QLatin1Char(' '));
}

// A copy in the dependencies folder wins over one on the search path, because PATH is tried only
// when the first search finds nothing.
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

// The result can only be 0, since run throws for every other ending.
int run_tool(const tool_command& command) {
    run(command, output_mode::pass_through);
    return 0;
}

QString run_tool_captured(const tool_command& command) {
    return run(command, output_mode::captured).standard_output;
}

// Erases the whole flash, not a region.
tool_command erase_operation(const QString& port) {
    return {"esptool", {"--port", port, "erase_flash", "--force"}};
}

tool_command efuse_summary_operation(const QString& port) {
    return {"espefuse", {"--port", port, "summary", "--format", "json"}};
}

// Burning an eFuse cannot be undone. Without --do-not-confirm espefuse would ask for a typed
// confirmation, which it could not get because run closes its input.
tool_command counter_burn_operation(const QString& port, quint64 value) {
    return {"espefuse",
            {"--port", port, "--chip", "esp32", "burn_efuse", "FLASH_CRYPT_CNT",
             QString::number(value), "--do-not-confirm"}};
}

// Permanent like the counter burn, and free of the prompt for the same reason.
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
        // Added at the end, so that the image path stays at argument index 18 in both forms for a
        // caller that has it quoted by command_line.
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

// The signed image goes to signed_path, so the input file stays as it was as long as the two paths
// differ.
tool_command image_signing_operation(const QString& key_path, const QString& signed_path,
                                     const QString& input_path) {
    return {"espsecure",
            {"sign_data", "--version", "2", "--keyfile", key_path, "--output", signed_path,
             input_path}};
}
