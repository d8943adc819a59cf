#pragma once

// GDB's error stream on the bridge's, where the log stamps it.

class QProcess;

namespace bridge::gdb_mi {

// Writes each whole line that `process` has on its error stream to std::cerr as one log line
// "GDB (error stream): ...", in UTF-8; once the process has ended, also what is left of a last
// line. Leaves the process reading its standard output.
void pass_on_error_stream(QProcess& process);

}  // namespace bridge::gdb_mi
