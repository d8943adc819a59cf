/*
 * Tells whether a taken port belongs to another bridge and words the message for it.
 * identify_port_holder runs a chain of asynchronous steps on its own io_context: connect,
 * handshake, send, receive, each started by the handler of the one before. A step that fails
 * starts nothing more, so the answer stays empty and counts as another program.
 */
#include "port_holder.h"

#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "json_reply.h"

namespace bridge {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Any type will do that the bridge answers "Unknown command type" without logging a failure.
constexpr const char* PROBE_MESSAGE = R"({"type": "debug-bridge port probe"})";

// The probe's steps, each starting the next; the io_context's run time bounds them all.
class probe : public std::enable_shared_from_this<probe> {
  public:
    probe(net::io_context& io, unsigned short port, std::string& answer)
        : ws_(io), port_(port), answer_(answer) {}

    void start() {
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port_);
        // The shared_ptr in each handler is what keeps the probe alive after start() returns; once
        // no handler is pending, the probe is destroyed.
        beast::get_lowest_layer(ws_).async_connect(
            endpoint, [self = shared_from_this()](beast::error_code ec) {
                if (!ec)
                    self->handshake();
            });
    }

  private:
    void handshake() {
        ws_.async_handshake("localhost", "/", [self = shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->send();
        });
    }

    void send() {
        ws_.text(true);
        ws_.async_write(net::buffer(std::string_view(PROBE_MESSAGE)),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (!ec)
                                self->receive();
                        });
    }

    void receive() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // Written only after a complete message has arrived, so a partial one never reaches
            // the comparison.
            if (!ec)
                self->answer_ = beast::buffers_to_string(self->buffer_.data());
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    unsigned short port_;
    std::string& answer_;
};

}  // namespace

port_holder identify_port_holder(unsigned short port, std::chrono::milliseconds limit) {
    // Declared outside the block so that it outlives the io_context, whose pending handlers own
    // the probe that refers to it.
    std::string answer;
    {
        net::io_context io;
        std::make_shared<probe>(io, port, answer)->start();
        // Blocks the caller for at most `limit`, and returns sooner when the chain ends and leaves
        // no work.
        io.run_for(limit);
        // Whatever is still pending is dropped with the io_context.
    }
    // The whole text is compared, so a reply that differs even in spacing counts as another
    // program.
    const std::string bridge_answer = write_reply({"Unknown command type", std::nullopt});
    return answer == bridge_answer ? port_holder::debug_bridge : port_holder::other_program;
}

std::string port_in_use_text(unsigned short port, port_holder holder) {
    const std::string number = std::to_string(port);
    if (holder == port_holder::debug_bridge) {
        return "Could not start: port " + number +
               " is in use by another debug bridge. Use that one, or close it and start this "
               "one again.";
    }
    return "Could not start: port " + number +
           " is in use by another program. Close that program, then start the bridge again.";
}

}  // namespace bridge
