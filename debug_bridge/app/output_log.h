#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace bridge {

// The bridge's log file, in its program folder.
inline constexpr const char* LOG_FILE_NAME = "debug-bridge.log";

// From here on every line written to std::cout and std::cerr also goes to the log file at
// `path`, behind a time stamp; what the streams themselves carry stays byte for byte as before.
// Each line is written once it is whole. A log file that cannot be written is mentioned once on
// the error stream and costs nothing else: the program goes on. Later calls change the file.
void start_output_log(const std::filesystem::path& path);

// Gives the streams back their own buffers; lines not yet ended are dropped.
void stop_output_log();

// Qt's own warnings go through std::cerr from here on, so they reach the log too.
void route_qt_messages();

// Where the log goes, empty when there is none.
std::filesystem::path output_log_path();

// What each log line begins with: the local time to the millisecond and a blank, as in
// "2024-05-01 13:45:12.345 ".
std::string log_stamp(std::chrono::system_clock::time_point when);

}  // namespace bridge
