#pragma once

// The dispatch of the browser's command messages: each message is read into a command (the
// typed form of what it asks for), then the files are stored or the action goes to GDB. The
// transport (ws_server.h) carries messages to it and the replies back.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

// What the dispatch's callers use along with it: the debug interface it drives and the server
// it answers for.
#include "debugger_slot.h"
#include "upload_scanner.h"
#include "ws_server.h"

namespace bridge {

// Hears the outcome of each command message, on the thread that handled it: what the log says
// of a failure (the last line the handling wrote, which names a failed GDB exchange's reason,
// then the "Error: " line), or nothing after a message that did not fail. Set before the server
// starts.
using outcome_listener = std::function<void(const std::optional<std::string>& failure)>;
void set_outcome_listener(outcome_listener listener);

// Handles one command message to its end and returns the reply text. Never throws: a failure
// is logged ("Error: ...") and answered with the generic error reply. `data` must be writable
// and followed by `capacity - size` more readable bytes; file contents are decoded in place.
// Calls must not overlap (they share the JSON reader and the debug interface); the server makes
// them all on its handling thread. A message with a text that is no file content longer than the
// bound of text_limit.h fails before it is read.
std::string handle_message(char* data, std::size_t size, std::size_t capacity, bool binary);

// Convenience for callers that hold the message in a string.
std::string handle_message(std::string message, bool binary);

// A command message received in pieces: a binary one is gathered whole; a text one is read into
// its skeleton as it arrives, its file contents longer than `spool_threshold` decoded into
// temporary files in the debug folder meanwhile. finish() hands it to handle_message, whose reply,
// log lines and files are those of the whole message; no temporary file outlives finish() or
// abandon(). A text past the bound of text_limit.h (in a binary message: one in UTF-8) fails the
// message as soon as it passes the bound, and nothing more of the message is kept. The pieces may
// come on another thread than finish(), not at the same time.
std::unique_ptr<message_stream> begin_command_message(
    bool binary, std::size_t spool_threshold = SPOOL_THRESHOLD);

// The dispatch as the server's handler: every message goes to handle_message (a message in pieces
// through begin_command_message), and after each reply the JSON reader gives back what a large
// message made it take.
message_handler command_handler();

// The WebSocket server (see start_ws_server in ws_server.h) with the dispatch as its handler.
void start_ws_server(boost::asio::io_context& loop);

}  // namespace bridge
