#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

namespace bridge {

class debug_interface;

// The bridge's one debug interface: absent until the first file transfer that manages to start
// GDB, then set for the rest of the program. Written on the thread that handles messages, read by
// the window's close handler on the main thread.
extern std::atomic<debug_interface*> dbg_instance;

inline constexpr unsigned short WS_PORT = 8765;

// The Server field of every HTTP answer the bridge gives (the accepted handshake and a refusal
// alike): what tells a second bridge that the port is held by a bridge.
inline constexpr const char* BRIDGE_SERVER_NAME = "debug-bridge";

// Opens the WebSocket endpoint on every loopback address of this machine and serves it on
// `loop` until the loop is stopped. Throws when the endpoint cannot be opened: endpoint_in_use
// when something else listens on the port already. Command messages are handled on a thread of
// the bridge's own that lives as long as the program, one at a time across all connections, in
// the order they arrive, each answered before its connection's next message is read; `loop`
// meanwhile goes on taking connections and answering handshakes. Destroying `loop` waits until
// none of its messages is being handled.
void start_ws_server(boost::asio::io_context& loop);

struct endpoint_in_use : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
// them all on its handling thread.
std::string handle_message(char* data, std::size_t size, std::size_t capacity, bool binary);

// The JSON reader keeps the capacity of the largest message it has read, several times the
// message's size; after a message larger than a megabyte this gives it back. Not while a
// message is being handled: the server calls it on its handling thread.
void release_large_parser();

// Convenience for callers that hold the message in a string.
std::string handle_message(std::string message, bool binary);

}  // namespace bridge
