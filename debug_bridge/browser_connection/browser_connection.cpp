#include "browser_connection.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <simdjson.h>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/output_log.h"
#include "base/log_text.h"
#include "base/path_text.h"
#include "base/paths.h"
#include "debugger_connection/debugger_connection.h"
#include "json_check.h"
#include "json_reply.h"
#include "large_buffer.h"
#include "message_text.h"
#include "origin_check.h"
#include "uploaded_files.h"

namespace bridge {

std::atomic<debug_interface*> dbg_instance{nullptr};

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace od = simdjson::ondemand;

// Buffers that grew past this for one large message are given back after it rather than held
// for the life of the program (the JSON reader's takes several times the message).
constexpr std::size_t KEPT_CAPACITY_BYTES = 1 << 20;

// How long a listener waits before accepting again when the system has no descriptor, buffer
// or memory to spare: the refused connection stays queued, so trying at once would spin.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

// Owns the debug interface for as long as the program lives; dbg_instance points into it.
std::unique_ptr<debug_interface> dbg_owner;

// A failure of one command message; its text goes into the "Error: " log line.
struct command_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Members as the dispatch reads them: the last occurrence of a name counts.

struct string_member {
    bool present = false;
    bool is_string = false;
    std::string text;
};

struct member_index {
    bool present = false;
    std::size_t index = 0;
};

string_member read_string_member(od::value value) {
    string_member m;
    m.present = true;
    if (value.type() == od::json_type::string) {
        m.is_string = true;
        m.text = std::string(std::string_view(value.get_string()));
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// File transfer.

template <typename Fn>
void with_member(od::document& doc, std::size_t index, Fn&& fn) {
    doc.rewind();
    std::size_t i = 0;
    for (auto field : doc.get_object()) {
        if (i++ == index) {
            fn(field.value());
            return;
        }
    }
}

void file_transfer(od::document& doc, const member_index& filebuffers) {
    const std::filesystem::path folder = debug_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        throw command_error("could not create the debug folder " + path_to_utf8(folder) + ": " +
                            ec.message());

    if (!filebuffers.present)
        throw command_error("the message has no filebuffers");
    bool main_elf_written = false;
    with_member(doc, filebuffers.index, [&](od::value list) {
        if (list.type() != od::json_type::array)
            throw command_error("filebuffers is not a list");
        for (auto element : list.get_array()) {
            od::value item = element.value();
            if (item.type() != od::json_type::object)
                throw command_error("an element of filebuffers is not an object");
            file_object f;
            for (auto field : item.get_object()) {
                const std::string_view key = field.unescaped_key();
                if (key == "filename") {
                    const string_member name = read_string_member(field.value());
                    f.has_filename = name.present;
                    f.filename_is_text = name.is_string;
                    f.filename = name.text;
                } else if (key == "encoded_content") {
                    od::value content = field.value();
                    f.has_content = true;
                    f.content_is_string = content.type() == od::json_type::string;
                    f.content_token = f.content_is_string
                                          ? std::string_view(content.raw_json_token())
                                          : std::string_view{};
                }
            }
            store_file(f, folder);
            main_elf_written = main_elf_written || f.filename == "main.elf";
        }
    });

    if (debug_interface* existing = dbg_instance.load()) {
        // A GDB that has ended is replaced here; a running one loads a new main.elf.
        existing->files_transferred(main_elf_written);
    } else {
        // Starting GDB takes a while and may fail; a failure leaves no debug interface, so the
        // next transfer tries again.
        auto created = std::make_unique<debug_interface>();
        dbg_owner = std::move(created);
        dbg_instance.store(dbg_owner.get());
    }
}

// ---------------------------------------------------------------------------------------------

reply process_command(od::document& doc, std::optional<std::string>& type_for_log) {
    if (doc.type() != od::json_type::object)
        throw command_error("the message is not a JSON object");

    string_member type;
    string_member action;
    member_index filebuffers;
    std::size_t index = 0;
    for (auto field : doc.get_object()) {
        const std::string_view key = field.unescaped_key();
        if (key == "type") {
            type = read_string_member(field.value());
        } else if (key == "action") {
            action = read_string_member(field.value());
        } else if (key == "filebuffers") {
            filebuffers = {true, index};
        }
        ++index;
    }
    if (!type.present)
        throw command_error("the message has no type");
    if (type.is_string)
        type_for_log = type.text;

    if (type.is_string && type.text == "FILE_TRANSFER") {
        file_transfer(doc, filebuffers);
        return {"file transferred successfully", std::nullopt};
    }
    if (type.is_string && type.text == "DEBUG_REQUEST") {
        debug_interface* dbg = dbg_instance.load();
        if (dbg == nullptr)
            return {"no elf file found", std::nullopt};
        if (!action.present)
            throw command_error("the message has no action");
        if (!action.is_string)
            throw command_error("the action is not text");
        const command_result result = dbg->send_command_to_gdb(action.text);
        return {result.status, result.lineNumber};
    }
    return {"Unknown command type", std::nullopt};
}

od::parser& json_parser() {
    static od::parser parser;
    return parser;
}

// Descriptions quote file names and the type from the page: escaped, they stay on one line.
// Returns the line as written, without its line break.
std::string log_failure(const std::string& description, const std::optional<std::string>& type) {
    std::string line = "Error:  " + log_text(description);
    if (type)
        line += " " + log_text(*type);
    // Through std::cout, so that the log file gets the line too.
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size())).put('\n').flush();
    return line;
}

outcome_listener outcome_told;

// The last line the handling itself logged comes first: a failed GDB exchange logs the reason
// (the target crashed, the server is not listening) just before the failure reaches this boundary.
void tell_failure(const std::vector<std::string>& logged, const std::string& error_line) {
    if (!outcome_told)
        return;
    outcome_told(logged.empty() ? error_line : logged.back() + '\n' + error_line);
}

// ---------------------------------------------------------------------------------------------
// The handling thread.

// The one thread that handles command messages, for the life of the program (never joined):
// a message may wait on GDB for tens of seconds, and the server loop must meanwhile go on taking
// connections and answering handshakes. One thread keeps the messages of all connections one at
// a time, in the order they arrive. GDB is started here, so this thread must never end (on Linux
// GDB is killed when the thread that started it ends).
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
    explicit session(tcp::socket socket) : ws_(std::move(socket)) {}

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
        ws_.read_message_max(0);  // no limit: a firmware image arrives whole in one message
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
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (ec)
            return;  // closed or broken: the handler ends with the connection
        buffer_.prepare(simdjson::SIMDJSON_PADDING);  // the JSON reader reads a little past the end
        hand_over(ws_.got_binary());
    }

    // No read is pending until the reply is written, so the received message is the handling
    // thread's alone meanwhile; the reply comes back to this connection's loop.
    void hand_over(bool binary) {
        const auto data = buffer_.data();
        net::post(handling_loop(), [self = shared_from_this(), data, binary,
                                    hold = loop_hold(ws_.get_executor())]() mutable {
            std::string reply = handle_message(static_cast<char*>(data.data()), data.size(),
                                               data.size() + simdjson::SIMDJSON_PADDING, binary);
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
        // Giving memory back takes a moment after a large upload: the reply goes first. The
        // parser is the handling thread's.
        net::post(handling_loop(), release_large_parser);
        if (!ec)
            do_read();
    }

    using receive_buffer = beast::basic_flat_buffer<large_buffer_allocator<char>>;

    websocket::stream<beast::tcp_stream> ws_;
    receive_buffer buffer_;
    http::request<http::string_body> request_;
    std::string reply_;
};

bool is_resource_shortage(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

class listener : public std::enable_shared_from_this<listener> {
  public:
    listener(net::io_context& loop, const tcp::endpoint& endpoint) : acceptor_(loop), retry_(loop) {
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
            start_session(std::move(socket));
        do_accept();
    }

    static void start_session(tcp::socket socket) {
        try {
            std::make_shared<session>(std::move(socket))->run();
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
    bool short_of_resources_ = false;
};

}  // namespace

std::string handle_message(char* data, std::size_t size, std::size_t capacity, bool binary) {
    std::optional<std::string> type_for_log;
    std::optional<output_capture> logged(std::in_place);
    std::string failure;
    try {
        std::string transcoded;
        if (binary) {
            transcoded = binary_message_to_utf8(std::string_view(data, size));
            transcoded.reserve(transcoded.size() + simdjson::SIMDJSON_PADDING);
            data = transcoded.data();
            size = transcoded.size();
            capacity = transcoded.capacity();
        } else if (std::string_view(data, size).starts_with("\xef\xbb\xbf")) {
            throw command_error("the message is not valid JSON (it begins with a byte-order mark)");
        }
        od::parser& parser = json_parser();
        od::document doc;
        try {
            doc = parser.iterate(simdjson::padded_string_view(data, size, capacity));
            // Only an object can be a command; anything else fails whether valid or not.
            if (doc.type() != od::json_type::object)
                throw command_error("the message is not a JSON object");
            check_json_document(doc);
        } catch (const simdjson::simdjson_error& e) {
            throw command_error(std::string("the message is not valid JSON (") + e.what() + ")");
        }
        reply r;
        try {
            r = process_command(doc, type_for_log);
        } catch (const simdjson::simdjson_error& e) {
            throw command_error(std::string("the message could not be read (") + e.what() + ")");
        }
        if (outcome_told)
            outcome_told(std::nullopt);
        return write_reply(r);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    const std::vector<std::string> lines = logged->lines();
    logged.reset();
    tell_failure(lines, log_failure(failure, type_for_log));
    return write_reply({std::string(GENERIC_ERROR_STATUS), std::nullopt});
}

void release_large_parser() {
    od::parser& parser = json_parser();
    if (parser.capacity() > KEPT_CAPACITY_BYTES)
        parser = od::parser{};
}

std::string handle_message(std::string message, bool binary) {
    const std::size_t size = message.size();
    message.resize(size + simdjson::SIMDJSON_PADDING);
    return handle_message(message.data(), size, message.size(), binary);
}

void set_outcome_listener(outcome_listener listener) {
    outcome_told = std::move(listener);
}

void start_ws_server(boost::asio::io_context& loop) {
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
            listeners.push_back(std::make_shared<listener>(loop, endpoint));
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
