/*
 * Drives a WebSocket server from a test thread, with calls that look blocking but are asynchronous
 * Beast operations underneath. The constructor connects and completes the handshake, after which
 * messages are sent and received one at a time over the same stream. Handshake, write, read and
 * close pass through one helper that runs the I/O context until the operation ends or its time is
 * up. A step that times out closes the socket, so the connection cannot be used afterwards. Two
 * free functions work without a client object: one reads the HTTP status of an upgrade attempt,
 * the other probes a port.
 */
#include "ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace test_support {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Beast's blocking calls ignore the stream's time limits, so every step runs as an asynchronous
// operation with the I/O context run for at most `limit`; a peer that stops answering then
// fails the step instead of hanging the test.
template <typename Start>
beast::error_code run_with_limit(boost::asio::io_context& io, beast::tcp_stream& stream,
                                 std::chrono::milliseconds limit, Start start) {
    // Marks "not finished yet": the value stays only if the handler has not run when the time is
    // up.
    beast::error_code result = boost::asio::error::would_block;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // A context that ran out of work in an earlier step stays stopped, and would return at once
    // without this.
    io.restart();
    io.run_for(limit);
    if (result == boost::asio::error::would_block) {
        stream.socket().close();  // ends the operation with an error
        // The handler refers to the local `result`, and the operation to the caller's buffers, so
        // the cancelled operation must finish before this returns.
        io.restart();
        io.run();
        return boost::asio::error::timed_out;
    }
    return result;
}

}  // namespace

ws_client::ws_client(const options& opts) : ws_(io_) {
    tcp::resolver resolver(io_);
    auto& stream = beast::get_lowest_layer(ws_);
    stream.connect(resolver.resolve(opts.host, std::to_string(opts.port)));
    // Must be set before the handshake, whose request it changes; without an origin no such header
    // is added.
    if (opts.origin) {
        ws_.set_option(websocket::stream_base::decorator(
            [origin = *opts.origin](websocket::request_type& req) {
                req.set(beast::http::field::origin, origin);
            }));
    }
    const auto ec = run_with_limit(io_, stream, std::chrono::seconds(30), [&](auto handler) {
        ws_.async_handshake(opts.host, opts.target, handler);
    });
    if (ec)
        throw beast::system_error(ec);
    // Zero turns off Beast's size limit for incoming messages, so large replies are not refused.
    ws_.read_message_max(0);
    // Large uploads go out in large frames rather than 4 KiB ones.
    ws_.write_buffer_bytes(1 << 20);
}

ws_client::~ws_client() {
    auto& stream = beast::get_lowest_layer(ws_);
    // Already closed, for example by a step that timed out: there is nobody to say goodbye to.
    if (!stream.socket().is_open())
        return;
    run_with_limit(io_, stream, std::chrono::seconds(2),
                   [&](auto handler) { ws_.async_close(websocket::close_code::normal, handler); });
}

void ws_client::send(std::string_view message, bool binary) {
    ws_.binary(binary);
    const auto ec = run_with_limit(
        io_, beast::get_lowest_layer(ws_), std::chrono::seconds(120), [&](auto handler) {
            ws_.async_write(boost::asio::buffer(message.data(), message.size()), handler);
        });
    if (ec)
        throw beast::system_error(ec);
}

std::string ws_client::receive(std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    const auto ec = run_with_limit(io_, beast::get_lowest_layer(ws_), timeout,
                                   [&](auto handler) { ws_.async_read(buffer, handler); });
    if (ec)
        throw beast::system_error(ec);
    // Set only after a successful read, so a failed one leaves the kind of the previous message.
    last_was_text_ = ws_.got_text();
    return beast::buffers_to_string(buffer.data());
}

int handshake_status(const ws_client::options& opts) {
    // A plain HTTP exchange, so that the status of a refused upgrade can be read as it is.
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    tcp::resolver resolver(io);
    stream.connect(resolver.resolve(opts.host, std::to_string(opts.port)));
    beast::http::request<beast::http::empty_body> request(beast::http::verb::get, opts.target, 11);
    request.set(beast::http::field::host, opts.host);
    request.set(beast::http::field::connection, "Upgrade");
    request.set(beast::http::field::upgrade, "websocket");
    request.set(beast::http::field::sec_websocket_version, "13");
    request.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    if (opts.origin)
        request.set(beast::http::field::origin, *opts.origin);
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::empty_body> parser;
    parser.skip(true);  // a 101 has no body to wait for
    auto ec = run_with_limit(io, stream, std::chrono::seconds(30), [&](auto handler) {
        beast::http::async_write(stream, request, handler);
    });
    // The response is awaited only if the request went out; otherwise the write's error is the one
    // thrown.
    if (!ec) {
        ec = run_with_limit(io, stream, std::chrono::seconds(30), [&](auto handler) {
            beast::http::async_read_header(stream, buffer, parser, handler);
        });
    }
    if (ec)
        throw beast::system_error(ec);
    // A refusal such as 403 is returned like 101; only transport, parse and time-limit errors
    // throw.
    return static_cast<int>(parser.get().result_int());
}

bool port_open(const std::string& host, unsigned short port) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    // `host` must be a numeric address, since make_address throws on a name; a failed connect only
    // sets `ec`.
    socket.connect(tcp::endpoint(boost::asio::ip::make_address(host), port), ec);
    return !ec;
}

}  // namespace test_support
