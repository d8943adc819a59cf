#pragma once

// Runs the ESP32 chip tools (esptool, espefuse, espsecure). A run starts the tool directly with an
// argument list, never through a shell, so a port or path with blanks stays one argument.

#include <QString>
#include <stdexcept>
#include <string>

#include "tool_runner/tool_command.h"
#include "tool_runner/tool_runs.h"

// A run that could not start or did not end with exit status 0. what() is the report for the
// error stream, with what to do and the tool's output; summary() the one or two sentences that the
// window shows, naming the tool, how it ended and its last line of output.
class tool_error : public std::runtime_error {
  public:
    tool_error(const QString& summary, const std::string& report)
        : std::runtime_error(report), summary_(summary) {}

    const QString& summary() const noexcept { return summary_; }

  private:
    QString summary_;
};

// Full path of the chip tool `name`: the dependencies folder `dependency_folder` first, then the
// search path, each with the system's executable extensions. Throws tool_error saying where it
// looked.
QString find_tool(const QString& name, const QString& dependency_folder);

// Runs `command`, found as find_tool finds it, in `dependency_folder` and waits without a time
// limit. The tool's output
// goes to the utility's own output streams unchanged, chunk by chunk as it arrives: the tools are
// Python programs, so they are told not to hold their output back in a buffer while it goes to
// a pipe (PYTHONUNBUFFERED), the rest of the environment staying as it is. Returns the
// exit status, which is always 0: any other status, a crash or a failure to start throws
// tool_error, and so does a second run started while one is in progress.
//
// While the tool runs, events keep being handled, so the windows repaint and show its progress,
// but the user's input to the utility's windows is dropped (see run_scope): no second action can
// start, and the run is never cut short. Once the tool has ended, the action goes on as before.
int run_tool(const tool_command& command, const QString& dependency_folder);

// As run_tool, after writing the command's echo line on standard output.
int run_tool_echoed(const tool_command& command, const QString& dependency_folder);

// As run_tool, but captures the tool's output and returns its standard output as text in the
// system's encoding. Its error output is captured too; both are part of the report when the run
// fails (espefuse prints its own errors on standard output).
QString run_tool_captured(const tool_command& command, const QString& dependency_folder);
