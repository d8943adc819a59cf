#include "ws_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log_text.h"
#include "base/paths.h"
#include "large_buffer.h"
#include "origin_check.h"

namespace bridge {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A receive buffer that grew past this for one large message is given back after it rather
// than held for the life of the program.
constexpr std::size_t KEPT_CAPACITY_BYTES = 1 << 20;

// The most one read takes of a message: a message that does not fit, or has not arrived whole by
// its first read, goes to the handler's stream in pieces of at most this size.
constexpr std::size_t PIECE_BYTES = 512 << 10;

// The longest message the protocol allows: a frame's 64-bit length must have its top bit clear.
constexpr std::uint64_t MAX_MESSAGE_BYTES = (std::uint64_t{1} << 63) - 1;

// How long a listener waits before accepting again when the system has no descriptor, buffer
// or memory to spare: the refused connection stays queued, so trying at once would spin.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

// The handler shared by the listeners and every connection they take.
using shared_handler = std::shared_ptr<const message_handler>;

// ---------------------------------------------------------------------------------------------
// The handling thread.

// The one thread that handles messages, for the life of the program (never joined): a message
// may wait on GDB for tens of seconds, and the server loop must meanwhile go on taking
// connections and answering handshakes. One thread keeps the messages of all connections one at
// a time, in the order they arrive. The handler starts GDB here, so this thread must never end (on
// Linux GDB is killed when the thread that started it ends).
net::io_context& handling_loop() {
    static net::io_context* const loop = [] {
        auto* made = new net::io_context(1);
        std::thread([made] {
            auto keep_running = net::make_work_guard(*made);
            for (;;) {
                try {
                    made->run();
                    return;
                } catch (const std::exception& e) {
                    std::cerr << "debug-bridge: handling a message failed: " << e.what()
                              << std::endl;
                }
            }
        }).detach();
        return made;
    }();
    return *loop;
}

// Counts the messages of a server loop's connections that the handling thread has and holds back
// the loop's destruction until there are none: the reply is posted to the loop and must find it.
// (The bridge's own loop lives as long as the program; tests end theirs.)
class handlings_in_flight : public net::execution_context::service {
  public:
    static inline net::execution_context::id id;

    explicit handlings_in_flight(net::execution_context& context) : service(context) {}

    void begin() {
        const std::lock_guard lock(mutex_);
        ++count_;
    }

    // Notifies under the lock: once it is released, the waiting destructor may free this.
    void end() {
        const std::lock_guard lock(mutex_);
        --count_;
        none_left_.notify_all();
    }

  private:
    // Called as the loop is destroyed, before any of its services is.
    void shutdown() override {
        std::unique_lock lock(mutex_);
        none_left_.wait(lock, [this] { return count_ == 0; });
    }

    std::mutex mutex_;
    std::condition_variable none_left_;
    int count_ = 0;
};

// A server loop held for one message handled elsewhere: it keeps work (so that run() does not
// return before the reply is written) and cannot be destroyed until this is.
class loop_hold {
  public:
    explicit loop_hold(const net::any_io_executor& loop)
        : in_flight_(
              &net::use_service<handlings_in_flight>(net::query(loop, net::execution::context))),
          work_(net::prefer(loop, net::execution::outstanding_work.tracked)) {
        in_flight_->begin();
    }

    loop_hold(loop_hold&& other) noexcept
        : in_flight_(std::exchange(other.in_flight_, nullptr)), work_(std::move(other.work_)) {}
    loop_hold(const loop_hold&) = delete;
    loop_hold& operator=(const loop_hold&) = delete;
    loop_hold& operator=(loop_hold&&) = delete;

    // The work goes before the loop may be destroyed.
    ~loop_hold() {
        work_ = net::any_io_executor();
        if (in_flight_ != nullptr)
            in_flight_->end();
    }

    const net::any_io_executor& loop() const { return work_; }

  private:
    handlings_in_flight* in_flight_;
    net::any_io_executor work_;
};

// ---------------------------------------------------------------------------------------------
// WebSocket endpoint.

// Every HTTP answer of the bridge names it, so that a second bridge can tell who holds the port.
void name_the_bridge(http::response_header<>& response) {
    response.set(http::field::server, BRIDGE_SERVER_NAME);
}

// One connection: the opening handshake (with the origin check), then one message at a time,
// each handled to its end on the handling thread and answered before the next is read.
class session : public std::enable_shared_from_this<session> {
  public:
    session(tcp::socket socket, shared_handler handler)
        : ws_(std::move(socket)), handler_(std::move(handler)) {}

    void run() { do_read_request(); }

  private:
    void do_read_request() {
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_read_request(ec);
                         });
    }

    void on_read_request(beast::error_code ec) {
        if (ec)
            return;
        const auto origin_field = request_.find(http::field::origin);
        std::optional<std::string_view> origin;
        if (origin_field != request_.end()) {
            origin = std::string_view(origin_field->value().data(), origin_field->value().size());
        }
        if (auto refusal = check_origin(origin, program_folder() / ALLOWED_ORIGINS_FILE)) {
            std::cout << log_text(*refusal) << std::endl;
            do_refuse();
            return;
        }
        do_accept();
    }

    void do_accept() {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { name_the_bridge(response); }));
        // No limit of the bridge's own (a firmware image comes as one message, received in
        // pieces), only the protocol's: a frame length with its top bit set fails the connection.
        ws_.read_message_max(MAX_MESSAGE_BYTES);
        ws_.async_accept(
            request_, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void on_accept(beast::error_code ec) {
        if (!ec)
            do_read();
    }

    void do_refuse() {
        auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden,
                                                                            request_.version());
        name_the_bridge(*response);
        response->set(http::field::content_type, "text/plain");
        response->body() = "This origin may not connect to the debug bridge.\n";
        response->keep_alive(false);
        response->prepare_payload();
        http::async_write(ws_.next_layer(), *response,
                          [self = shared_from_this(), response](beast::error_code, std::size_t) {
                              self->on_refused();
                          });
    }

    void on_refused() {
        beast::error_code ignored;
        ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    void do_read() {
        ws_.async_read_some(
            buffer_, PIECE_BYTES,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    // A message that is complete after its first read goes whole to the handler; a longer one
    // goes to a stream piece by piece (or is gathered whole when the handler takes no streams).
    void on_read(beast::error_code ec) {
        if (ec) {
            abandon_stream();  // closed or broken: the session ends with the connection
            return;
        }
        if (!stream_ && ws_.is_message_done()) {
            buffer_.prepare(handler_->padding);  // the handler may read a little past the end
            hand_over(ws_.got_binary());
            return;
        }
        if (!stream_ && !handler_->begin) {
            do_read();
            return;
        }
        if (!pass_piece())
            return;
        if (ws_.is_message_done())
            hand_over_stream();
        else
            do_read();
    }

    // Gives what was read to the stream (begun at the first piece); false when the stream
    // failed, which ends the connection.
    bool pass_piece() {
        try {
            if (!stream_)
                stream_ = handler_->begin(ws_.got_binary());
            const auto piece = buffer_.data();  // one contiguous block
            stream_->piece(static_cast<const char*>(piece.data()), piece.size());
            buffer_.consume(buffer_.size());
            return true;
        } catch (const std::exception& e) {
            std::cerr << "debug-bridge: receiving a message failed: " << e.what() << std::endl;
            abandon_stream();
            return false;
        }
    }

    void abandon_stream() {
        if (stream_) {
            stream_->abandon();
            stream_.reset();
        }
    }

    // The last piece has been given: the stream is finished on the handling thread, as a whole
    // message is handled there.
    void hand_over_stream() {
        net::post(handling_loop(), [self = shared_from_this(), stream = std::move(stream_),
                                    hold = loop_hold(ws_.get_executor())]() mutable {
            std::string reply = stream->finish();
            stream.reset();
            net::post(hold.loop(), [self = std::move(self), reply = std::move(reply)]() mutable {
                self->on_handled(std::move(reply));
            });
        });
    }

    // No read is pending until the reply is written, so the received message is the handling
    // thread's alone meanwhile; the reply comes back to this connection's loop.
    void hand_over(bool binary) {
        const auto data = buffer_.data();
        net::post(handling_loop(), [self = shared_from_this(), data, binary,
                                    hold = loop_hold(ws_.get_executor())]() mutable {
            const message_handler& handler = *self->handler_;
            std::string reply = handler.handle(static_cast<char*>(data.data()), data.size(),
                                               data.size() + handler.padding, binary);
            // The session goes along, so that its last owner lets it go on its own loop.
            net::post(hold.loop(), [self = std::move(self), reply = std::move(reply)]() mutable {
                self->on_handled(std::move(reply));
            });
        });
    }

    void on_handled(std::string reply) {
        reply_ = std::move(reply);
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > KEPT_CAPACITY_BYTES)
            buffer_ = receive_buffer();
        do_write();
    }

    void do_write() {
        ws_.text(true);
        ws_.async_write(
            net::buffer(reply_),
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        // Giving memory back takes a moment after a large upload: the reply goes first. What
        // the handler holds is the handling thread's.
        if (handler_->after_reply)
            net::post(handling_loop(), [handler = handler_] { handler->after_reply(); });
        if (!ec)
            do_read();
    }

    using receive_buffer = beast::basic_flat_buffer<large_buffer_allocator<char>>;

    websocket::stream<beast::tcp_stream> ws_;
    shared_handler handler_;
    receive_buffer buffer_;
    std::unique_ptr<message_stream> stream_;  // the message being received in pieces, if any
    http::request<http::string_body> request_;
    std::string reply_;
};

bool is_resource_shortage(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

class listener : public std::enable_shared_from_this<listener> {
  public:
    listener(net::io_context& loop, const tcp::endpoint& endpoint, shared_handler handler)
        : acceptor_(loop), retry_(loop), handler_(std::move(handler)) {
        acceptor_.open(endpoint.protocol());
#ifndef _WIN32
        // Lets a restarted bridge listen while old connections linger in TIME_WAIT. (On Windows
        // this option would let another program take the port, so it stays off there.)
        acceptor_.set_option(net::socket_base::reuse_address(true));
#endif
        if (endpoint.address().is_v6())
            acceptor_.set_option(net::ip::v6_only(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    // Every way through here arms the next accept: a listener that stops accepting would leave
    // browsers connecting to a port that never answers.
    void do_accept() {
        try {
            acceptor_.async_accept(
                [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                    self->on_accept(ec, std::move(socket));
                });
        } catch (const std::exception&) {
            back_off();
        }
    }

  private:
    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (!acceptor_.is_open())
            return;
        if (is_resource_shortage(ec)) {
            if (!short_of_resources_) {
                std::cerr << "debug-bridge: cannot take a new connection now (" << ec.message()
                          << "); it waits until other connections close." << std::endl;
            }
            short_of_resources_ = true;
            back_off();
            return;
        }
        short_of_resources_ = false;
        if (!ec)
            start_session(std::move(socket), handler_);
        do_accept();
    }

    static void start_session(tcp::socket socket, const shared_handler& handler) {
        try {
            std::make_shared<session>(std::move(socket), handler)->run();
        } catch (const std::exception& e) {
            std::cerr << "debug-bridge: could not set up a connection: " << e.what() << std::endl;
        }
    }

    void back_off() {
        retry_.expires_after(ACCEPT_BACKOFF);
        retry_.async_wait([self = shared_from_this()](beast::error_code) { self->do_accept(); });
    }

    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    shared_handler handler_;
    bool short_of_resources_ = false;
};

}  // namespace

bool run_on_handling_thread(std::function<void()> job, std::chrono::milliseconds limit) {
    // Shared with the job, which may run after this has given up waiting.
    struct completion {
        std::mutex lock;
        std::condition_variable done_signal;
        bool done = false;
    };
    auto finished = std::make_shared<completion>();
    net::post(handling_loop(), [finished, job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            std::cerr << "debug-bridge: " << e.what() << std::endl;
        }
        const std::lock_guard<std::mutex> hold(finished->lock);
        finished->done = true;
        finished->done_signal.notify_all();
    });
    std::unique_lock<std::mutex> hold(finished->lock);
    return finished->done_signal.wait_for(hold, limit, [&] { return finished->done; });
}

void start_ws_server(boost::asio::io_context& loop, message_handler handler) {
    const auto shared = std::make_shared<const message_handler>(std::move(handler));
    std::vector<tcp::endpoint> endpoints = {
        tcp::endpoint(net::ip::make_address("127.0.0.1"), WS_PORT),
        tcp::endpoint(net::ip::make_address("::1"), WS_PORT)};
    // Any further loopback address that this machine's own name resolves to.
    beast::error_code ec;
    tcp::resolver resolver(loop);
    for (const auto& entry : resolver.resolve("localhost", std::to_string(WS_PORT), ec)) {
        const auto address = entry.endpoint().address();
        if (!address.is_loopback())
            continue;
        if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end()) {
            endpoints.push_back(entry.endpoint());
        }
    }
    // Every address listens or none: a listener left open after another failed would take
    // connections that nobody serves.
    std::vector<std::shared_ptr<listener>> listeners;
    for (const auto& endpoint : endpoints) {
        try {
            listeners.push_back(std::make_shared<listener>(loop, endpoint, shared));
        } catch (const boost::system::system_error& e) {
            // A machine without IPv6 simply has no ::1; a port in use is a real failure.
            if (e.code() == boost::system::errc::address_not_available ||
                e.code() == net::error::address_family_not_supported) {
                continue;
            }
            const std::string text =
                "cannot listen on port " + std::to_string(WS_PORT) + " at " +
                endpoint.address().to_string() + ": " + e.code().message() +
                ". Is another debug bridge already running? Close it (or the program using that "
                "port) and start the bridge again.";
            if (e.code() == net::error::address_in_use)
                throw endpoint_in_use(text);
            throw std::runtime_error(text);
        }
    }
    if (listeners.empty())
        throw std::runtime_error("no loopback address to listen on");
    for (const auto& l : listeners)
        l->do_accept();
}

}  // namespace bridge
