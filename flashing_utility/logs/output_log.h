#pragma once

// The utility's log: the shared log stack with the utility's file name and its note for a log
// that cannot be written.

#include <QString>

#include "log_stack/log_file.h"
#include "log_stack/output_log.h"

inline constexpr const char* LOG_FILE_NAME = "flashing-utility.log";

// The utility's lines, and the chip tools' output that it passes on (log_passed_output), go to
// the log file at `path` from here on (log_stack::start_output_log); a file that cannot be
// written is mentioned once, as the utility's.
void start_output_log(const QString& path);

using log_stack::log_file;
using log_stack::log_passed_output;
using log_stack::logged_stream;
using log_stack::previous_log_path;
using log_stack::route_qt_messages;
using log_stack::stop_output_log;
