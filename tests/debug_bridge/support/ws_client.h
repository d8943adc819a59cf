#pragma once

// A WebSocket client that plays the page in tests and benchmarks.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace test_support {

// A synchronous WebSocket client for driving the real bridge from tests and benchmarks.
class ws_client {
  public:
    struct options {
        std::string host = "127.0.0.1";
        unsigned short port = 8765;
        std::string target = "/";
        std::optional<std::string> origin;
    };

    explicit ws_client(const options& opts);
    ws_client() : ws_client(options{}) {}
    ~ws_client();

    void send(std::string_view message, bool binary = false);
    // Waits for one message; throws on a closed connection or when `timeout` passes.
    std::string receive(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool last_was_text() const { return last_was_text_; }

    std::string request(std::string_view message, bool binary = false,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        send(message, binary);
        return receive(timeout);
    }

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    bool last_was_text_ = false;
};

// Tries a handshake and returns the HTTP status the server answered with (101 when accepted).
int handshake_status(const ws_client::options& opts);

// True once something accepts TCP connections on host:port.
bool port_open(const std::string& host, unsigned short port);

}  // namespace test_support
