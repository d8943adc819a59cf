#pragma once

// Runs the ESP32 chip tools (esptool, espefuse, espsecure) and forms their command lines.
// A run starts the tool directly with an argument list, never through a shell, so a port or path
// with blanks stays one argument.

#include <QObject>
#include <QString>
#include <QStringList>
#include <stdexcept>

#include "tool_runner/tool_progress.h"

// One start of a chip tool: the tool's name and its arguments in order.
struct tool_command {
    QString tool;
    QStringList arguments;

    // The tool name and its arguments separated by single blanks, as written to standard output;
    // the argument at `quoted_index` (if any) stands between double quotes.
    QString command_line(qsizetype quoted_index = -1) const;
};

// A run that could not start or did not end with exit status 0.
class tool_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Full path of the chip tool `name`: the dependencies folder first, then the search path, each
// with the system's executable extensions. Throws tool_error saying where it looked.
QString find_tool(const QString& name);

// Runs `command` in the dependencies folder and waits without a time limit. The tool's output
// goes to the utility's own output streams unchanged, chunk by chunk as it arrives: the tools are
// Python programs, so they are told not to hold their output back in a buffer while it goes to
// a pipe (PYTHONUNBUFFERED), the rest of the environment staying as it is. Returns the
// exit status, which is always 0: any other status, a crash or a failure to start throws
// tool_error, and so does a second run started while one is in progress.
//
// While the tool runs, events keep being handled, so the windows repaint and show its progress,
// but every input of the user to the utility's windows is dropped (mouse, keys, wheel, touch) and
// so is the window system's request to close one of them: no second action can start, and the
// run is never cut short. Once the tool has ended, the action goes on as before.
int run_tool(const tool_command& command);

// As run_tool, but captures the tool's output and returns its standard output as text in the
// system's encoding. Its error output is captured too; both are part of the report when the run
// fails (espefuse prints its own errors on standard output).
QString run_tool_captured(const tool_command& command);

// True from the start of a tool run until its end.
bool tool_run_in_progress();

// Tells the windows about the tool runs as they happen.
class tool_run_monitor : public QObject {
    Q_OBJECT
  signals:
    void run_started();
    // After each line of the tool's output that changed what is shown.
    void progress_changed(const progress_report& report);
    void run_ended();
    // After a run that failed, or a tool that could not be found or started: one or two
    // sentences for the window, naming the tool, how it ended and its last line of output.
    void run_failed(const QString& summary);
    // A button of the main window started an action: an earlier failure is no longer news.
    void action_started();
};
tool_run_monitor& tool_runs();

// The chip tool operations of the utility's actions.
tool_command erase_operation(const QString& port);
tool_command efuse_summary_operation(const QString& port);
tool_command counter_burn_operation(const QString& port, quint64 value);
tool_command config_burn_operation(const QString& port);
tool_command flash_write_operation(const QString& port, const QString& address,
                                   const QString& image_path, bool encrypt);
tool_command key_generation_operation(const QString& key_path);
tool_command key_digest_operation(const QString& key_path, const QString& digest_path);
tool_command image_signing_operation(const QString& key_path, const QString& signed_path,
                                     const QString& input_path);

// Index of the image path within the arguments of flash_write_operation, for its quoted echo.
inline constexpr qsizetype FLASH_WRITE_IMAGE_INDEX = 18;
