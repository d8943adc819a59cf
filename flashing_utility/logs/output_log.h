#pragma once

// The utility's log: every line of its standard output and error stream, and of the chip tools'
// output that it passes on, in a file in the data folder behind a time stamp.

#include <QByteArrayView>
#include <QDateTime>
#include <QString>

inline constexpr const char* LOG_FILE_NAME = "flashing-utility.log";

// From here on every line written to std::cout and std::cerr also goes to the log file at
// `path`, behind a time stamp; what the streams themselves carry stays byte for byte as before.
// Each line is written once it is whole. A log file that cannot be written is mentioned once on
// the error stream and costs nothing else: the utility goes on. Later calls change the file.
void start_output_log(const QString& path);

// Gives the streams back their own buffers; lines not yet ended are dropped.
void stop_output_log();

// Output that reaches a standard stream without passing std::cout or std::cerr (a chip tool's,
// written straight to the stream): its lines go to the log as if they had. Nothing without a log.
enum class logged_stream { output, errors };
void log_passed_output(logged_stream stream, QByteArrayView bytes);

// Qt's own warnings go through std::cerr from here on, so they reach the log too.
void route_qt_messages();

// What each log line begins with: the local time to the millisecond and a blank, as in
// "2024-05-01 13:45:12.345 ".
QByteArray log_stamp(const QDateTime& when);
