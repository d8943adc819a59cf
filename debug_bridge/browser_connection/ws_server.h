#pragma once

// The bridge's WebSocket endpoint: the transport alone. It takes connections, checks each
// handshake's origin and carries messages to a handler and its replies back; what a message
// means is the handler's business.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

namespace bridge {

inline constexpr unsigned short WS_PORT = 8765;

// The Server field of every HTTP answer the bridge gives (the accepted handshake and a refusal
// alike): what tells a second bridge that the port is held by a bridge.
inline constexpr const char* BRIDGE_SERVER_NAME = "debug-bridge";

// One message that the server hands over in pieces as they arrive, because it did not arrive whole
// in its first piece (a large upload). Destroying a stream that was not finished drops what its
// pieces left behind, as abandon does.
class message_stream {
  public:
    virtual ~message_stream() = default;

    // The next bytes of the message, in order, on the server's loop as they arrive (the handling
    // thread may meanwhile handle other messages). The bytes are the caller's again once this
    // returns. Should not throw: an exception is logged and fails the connection.
    virtual void piece(const char* data, std::size_t size) = 0;

    // After the last piece, on the handling thread in turn with all other messages: the reply
    // text, which goes back as a text message. Should not throw: an exception is logged and the
    // message gets no reply.
    virtual std::string finish() = 0;

    // The connection ended before the message did (on the server's loop): nothing of the message
    // is acted on, and what its pieces left behind goes.
    virtual void abandon() = 0;
};

// What the server does with the messages it receives. `handle`, `finish` and `after_reply` are
// called on the server's handling thread, one message at a time across all connections.
struct message_handler {
    // How many readable bytes `handle` needs past a message's end (a reader that reads ahead).
    std::size_t padding = 0;

    // Turns one message (text or `binary`) into the reply text, which goes back as a text
    // message. `data` is writable and followed by `capacity - size` more readable bytes (at
    // least `padding`); the message is the handler's alone until it returns. Should not throw:
    // an exception is logged and the message gets no reply.
    std::function<std::string(char* data, std::size_t size, std::size_t capacity, bool binary)>
        handle;

    // Starts a message (text or `binary`) that did not arrive whole in its first piece; its
    // pieces follow through the stream. May be empty: such a message is then gathered whole and
    // goes to `handle`, as every message that arrives whole in its first piece does.
    std::function<std::unique_ptr<message_stream>(bool binary)> begin;

    // Called once after each reply has been written (or failed to be): where the handler gives
    // back memory that a large message made it take. May be empty.
    std::function<void()> after_reply;
};

// Opens the WebSocket endpoint on every loopback address of this machine and serves it on
// `loop` until the loop is stopped. Throws when the endpoint cannot be opened: endpoint_in_use
// when something else listens on the port already. Messages are handled on a thread of the
// bridge's own that lives as long as the program, one at a time across all connections, in the
// order they arrive (complete), each answered before its connection's next message is read; `loop`
// meanwhile goes on taking connections, answering handshakes and receiving messages in pieces.
// Destroying `loop` waits until none of its messages is being handled.
void start_ws_server(boost::asio::io_context& loop, message_handler handler);

// Runs `job` on the thread that handles messages, after the message handled now, and waits for
// it at most `limit`; true when it ran within that. For the close handler, which must not use
// GDB from the window thread.
bool run_on_handling_thread(std::function<void()> job, std::chrono::milliseconds limit);

struct endpoint_in_use : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace bridge
