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
void connect_and_handshake(websocket::stream<beast::tcp_stream>& ws, boost::asio::io_context& io,
                           const ws_client::options& opts, websocket::response_type& response,
                           beast::error_code& ec) {
    tcp::resolver resolver(io);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    beast::get_lowest_layer(ws).connect(resolver.resolve(opts.host, std::to_string(opts.port)));
    if (opts.origin) {
        ws.set_option(websocket::stream_base::decorator(
            [origin = *opts.origin](websocket::request_type& req) {
                req.set(beast::http::field::origin, origin);
            }));
    }
    ws.handshake(response, opts.host, opts.target, ec);
    beast::get_lowest_layer(ws).expires_never();
}
}  // namespace

ws_client::ws_client(const options& opts) : ws_(io_) {
    websocket::response_type response;
    beast::error_code ec;
    connect_and_handshake(ws_, io_, opts, response, ec);
    if (ec)
        throw beast::system_error(ec);
    ws_.read_message_max(0);
}

ws_client::~ws_client() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(2));
    ws_.close(websocket::close_code::normal, ec);
}

void ws_client::send(std::string_view message, bool binary) {
    ws_.binary(binary);
    ws_.write(boost::asio::buffer(message.data(), message.size()));
}

std::string ws_client::receive(std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(timeout);
    ws_.read(buffer);
    beast::get_lowest_layer(ws_).expires_never();
    last_was_text_ = ws_.got_text();
    return beast::buffers_to_string(buffer.data());
}

int handshake_status(const ws_client::options& opts) {
    // A plain HTTP exchange, so that the status of a refused upgrade can be read as it is.
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    tcp::resolver resolver(io);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(resolver.resolve(opts.host, std::to_string(opts.port)));
    beast::http::request<beast::http::empty_body> request(beast::http::verb::get, opts.target, 11);
    request.set(beast::http::field::host, opts.host);
    request.set(beast::http::field::connection, "Upgrade");
    request.set(beast::http::field::upgrade, "websocket");
    request.set(beast::http::field::sec_websocket_version, "13");
    request.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    if (opts.origin)
        request.set(beast::http::field::origin, *opts.origin);
    beast::http::write(stream, request);
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::empty_body> parser;
    parser.skip(true);  // a 101 has no body to wait for
    beast::http::read_header(stream, buffer, parser);
    return static_cast<int>(parser.get().result_int());
}

bool port_open(const std::string& host, unsigned short port) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(boost::asio::ip::make_address(host), port), ec);
    return !ec;
}

}  // namespace test_support
