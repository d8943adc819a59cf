#pragma once

// The bridge's start-up: the payload, the server thread, the status window and the close handler.

#include <string>

#include <QString>

#include <boost/asio/io_context.hpp>

namespace bridge {

// Entry of debug-bridge: installs the payload, starts the server thread, shows the status window.
int run_bridge(int argc, char* argv[]);

// Everything after the window toolkit is up: installation, server thread, status window. Returns
// the exit status of a start that failed; a start that worked ends inside on_closing.
int start_bridge();

// Exit status of a start that failed before the window opened.
inline constexpr int START_FAILURE_STATUS = 1;

// Tells a person that the bridge could not start: the text goes to the error stream and into a
// message box titled with the program's name (started from a shortcut, nobody sees the stream).
// Returns START_FAILURE_STATUS once the box is dismissed.
int report_start_failure(const std::string& text);

// How report_start_failure shows its box. The shipped program shows show_failure_box wherever
// a screen can show it, and nothing on the offscreen and minimal platforms, where nobody could
// dismiss it; in-process tests install the real box there to read and dismiss it.
using failure_box = void (*)(const QString& title, const QString& text);
void set_failure_box(failure_box fn);
void show_failure_box(const QString& title, const QString& text);

// The server thread's body: serves the WebSocket endpoint on `loop` until it is stopped. When
// the endpoint cannot be opened, the status window is told why (who holds a port in use).
// Between opening the endpoint and reading the first message it removes the upload leftovers.
void start_server_loop(boost::asio::io_context& loop);

// Removes the temporary upload files that a bridge ended during an upload (killed, or closed)
// left in the debug folder, and says so in the log.
void remove_upload_leftovers();

// From here on each command message's outcome reaches the status window: a failure is shown
// under its text until a later message succeeds. Called on the main thread before the server
// thread starts.
void report_outcomes_to_window();

// Tells the user at start (error stream, log, window) when GDB cannot work from the program
// folder, and what to do.
void tell_if_gdb_cannot_work_here();

// Tells the user at start (log, window) when the settings let pages run programs on this
// computer through GDB.
void tell_if_host_commands_allowed();

// Builds the status window and runs the window toolkit's event loop. Does not return in the
// shipped program: the program ends inside on_closing.
void run_status_window(boost::asio::io_context& loop);

// The status window's close handler: ends GDB, stops the server loop, ends the program.
void on_closing();

// How on_closing ends the program. The shipped program leaves at once without waiting for the
// server thread; in-process tests record the status instead.
using exit_function = void (*)(int status);
void set_exit_function(exit_function fn);

}  // namespace bridge
