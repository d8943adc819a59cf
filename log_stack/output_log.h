#pragma once

// A program's log: every line of its standard output and error stream (and of the output it
// passes on from programs it runs) in a file behind a time stamp.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace log_stack {

// From here on every line written to std::cout and std::cerr also goes to the log file at
// `path`, behind a time stamp; what the streams themselves carry stays byte for byte as before.
// Each line is written once it is whole; whatever thread writes, its lines stay whole. A log file
// that cannot be written costs nothing but `unwritable_note`, written once on the error stream
// (one line, without its line break): the program goes on. Later calls change the file.
void start_output_log(const std::filesystem::path& path, const std::string& unwritable_note);

// Gives the streams back their own buffers; lines not yet ended are dropped.
void stop_output_log();

// Output that reaches a standard stream without passing std::cout or std::cerr (a child
// program's, written straight to the stream): its lines go to the log as if they had. Nothing
// without a log.
enum class logged_stream { output, errors };
void log_passed_output(logged_stream stream, std::string_view bytes);

// Qt's own warnings go through std::cerr from here on, so they reach the log too.
void route_qt_messages();

// Where the log goes, empty when there is none.
std::filesystem::path output_log_path();

// What each log line begins with: the local time to the millisecond and a blank, as in
// "2024-05-01 13:45:12.345 ".
std::string log_stamp(std::chrono::system_clock::time_point when);

}  // namespace log_stack
