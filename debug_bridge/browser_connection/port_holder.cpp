#include "port_holder.h"

#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "ws_server.h"

namespace bridge {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The probe's steps, each starting the next; the io_context's run time bounds them all. It sends
// no message: the holder would count it as a request, and a bridge busy with another one would
// answer it only when done.
class probe : public std::enable_shared_from_this<probe> {
  public:
    probe(net::io_context& io, unsigned short port, bool& named_bridge)
        : ws_(io), port_(port), named_bridge_(named_bridge) {}

    void start() {
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port_);
        beast::get_lowest_layer(ws_).async_connect(
            endpoint, [self = shared_from_this()](beast::error_code ec) {
                if (!ec)
                    self->handshake();
            });
    }

  private:
    // A refused upgrade counts too: the bridge names itself in that answer as well.
    void handshake() {
        ws_.async_handshake(
            response_, "localhost", "/", [self = shared_from_this()](beast::error_code ec) {
                self->named_bridge_ = self->response_[http::field::server] == BRIDGE_SERVER_NAME;
                if (!ec)
                    self->close();
            });
    }

    // Leaves as a browser does, so that the holder has nothing to log.
    void close() {
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](beast::error_code) {});
    }

    websocket::stream<beast::tcp_stream> ws_;
    websocket::response_type response_;
    unsigned short port_;
    bool& named_bridge_;
};

}  // namespace

port_holder identify_port_holder(unsigned short port, std::chrono::milliseconds limit) {
    bool named_bridge = false;
    {
        net::io_context io;
        std::make_shared<probe>(io, port, named_bridge)->start();
        io.run_for(limit);
        // Whatever is still pending is dropped with the io_context.
    }
    return named_bridge ? port_holder::debug_bridge : port_holder::other_program;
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
