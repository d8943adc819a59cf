#pragma once

// The bridge's log: the shared log stack with the bridge's file name and its note for a log that
// cannot be written.

#include <filesystem>

#include "log_stack/log_file.h"
#include "log_stack/output_log.h"

namespace bridge {

// The bridge's log file, in its program folder.
inline constexpr const char* LOG_FILE_NAME = "debug-bridge.log";

// The bridge's lines go to the log file at `path` from here on (log_stack::start_output_log); a
// file that cannot be written is mentioned once, as the bridge's.
void start_output_log(const std::filesystem::path& path);

using log_stack::log_file;
using log_stack::log_stamp;
using log_stack::output_log_path;
using log_stack::previous_log_path;
using log_stack::route_qt_messages;
using log_stack::stop_output_log;

}  // namespace bridge
