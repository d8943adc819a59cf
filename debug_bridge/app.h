#pragma once

#include <QPoint>
#include <QSize>

#include <boost/asio/io_context.hpp>

namespace bridge {

// Entry of debug-bridge: installs the payload, starts the server thread, shows the status window.
int run_bridge(int argc, char* argv[]);

// The server thread's body: serves the WebSocket endpoint on `loop` until it is stopped.
void start_server_loop(boost::asio::io_context& loop);

// Builds the status window and runs the window toolkit's event loop. Does not return in the
// shipped program: the program ends inside on_closing.
void run_status_window(boost::asio::io_context& loop);

// The status window's close handler: ends GDB, stops the server loop, ends the program.
void on_closing();

// Where the status window goes on a screen of the given size: centred, truncated to pixels.
QPoint status_window_position(QSize screen);

// How on_closing ends the program. The shipped program leaves at once without waiting for the
// server thread; in-process tests record the status instead.
using exit_function = void (*)(int status);
void set_exit_function(exit_function fn);

}  // namespace bridge
