// The probe that tells who holds the bridge's port, against the bridge's server run in-process
// and against other programs on the port; and the server's handling of messages on a thread of
// its own, which keeps handshakes answered while a message waits on GDB.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/paths.h"
#include "browser_connection/browser_connection.h"
#include "browser_connection/port_holder.h"
#include "debugger_connection/debugger_connection.h"
#include "host_gdb.h"
#include "messages.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using bridge::port_holder;

// As long as the status window gives the probe.
constexpr std::chrono::milliseconds WINDOW_PROBE_LIMIT{2000};

// The outcomes the server tells, as the status window hears them: on the handling thread.
class told_outcomes {
  public:
    told_outcomes() {
        bridge::set_outcome_listener([this](const std::optional<std::string>& failure) {
            const std::lock_guard lock(mutex_);
            told_.push_back(failure);
        });
    }
    ~told_outcomes() { bridge::set_outcome_listener({}); }

    std::vector<std::optional<std::string>> all() const {
        const std::lock_guard lock(mutex_);
        return told_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::optional<std::string>> told_;
};

// The bridge's WebSocket server on a loop and thread of its own, until this ends: then the loop
// is stopped and destroyed, as tests do with theirs.
class server_on_thread {
  public:
    server_on_thread() {
        bridge::start_ws_server(loop_);
        thread_ = std::thread([this] { loop_.run(); });
    }

    ~server_on_thread() {
        loop_.stop();
        thread_.join();
    }

  private:
    net::io_context loop_;
    std::thread thread_;
};

// The server running, with a program folder of its own.
class RunningBridge : public testing::Test {
  protected:
    // As in the program, the application comes first: otherwise the toolkit would take the first
    // thread that uses it (the handling thread, with GDB's process) for the main thread. Kept for
    // the whole test program.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "port_holder_test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr)
            new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        program_ = fs::path(dir_.path().toStdString());
        bridge::set_program_folder(program_);
        server_.emplace();
    }

    void TearDown() override {
        server_.reset();
        bridge::set_program_folder({});
        bridge::set_gdb_start_delay(bridge::GDB_START_DELAY);
    }

    // Sends a transfer on `client` and waits until the GDB it starts, a silent one for `seconds`,
    // runs: the message then waits on GDB.
    void keep_busy(test_support::ws_client& client, int seconds) {
        const fs::path started = program_ / "gdb-started";
        test_support::install_silent_gdb(program_, started, seconds);
        bridge::set_gdb_start_delay(0ms);
        client.send(test_support::transfer_message("main.elf", "f0VMRg=="));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(started)) << "GDB was not started";
    }

    QTemporaryDir dir_;
    fs::path program_;
    std::optional<server_on_thread> server_;
};

// The probe is no request: the window's last failure (which the next request's outcome replaces)
// stays as it was, and the holder is named all the same.
TEST_F(RunningBridge, IsNamedByTheProbeWhichIsNoRequest) {
    told_outcomes told;
    EXPECT_EQ(bridge::identify_port_holder(bridge::WS_PORT, WINDOW_PROBE_LIMIT),
              port_holder::debug_bridge);
    EXPECT_TRUE(told.all().empty()) << "the probe was handled as a request";

    // A request over the wire is told, and the probe left the server serving.
    test_support::ws_client client;
    EXPECT_EQ(client.request(R"({"type": "OTHER"})"), R"({"status": "Unknown command type"})");
    EXPECT_EQ(told.all(), std::vector<std::optional<std::string>>{std::nullopt});
}

struct handshake_case {
    const char* name;
    std::optional<std::string> origin;
    http::status status;
};

class BridgeHandshake : public RunningBridge, public testing::WithParamInterface<handshake_case> {};

// Every answer to a handshake names the bridge, the refusal of a foreign origin as well.
TEST_P(BridgeHandshake, NamesTheBridge) {
    net::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect({net::ip::make_address("127.0.0.1"), bridge::WS_PORT});
    if (GetParam().origin) {
        ws.set_option(websocket::stream_base::decorator(
            [origin = *GetParam().origin](websocket::request_type& request) {
                request.set(http::field::origin, origin);
            }));
    }
    websocket::response_type response;
    beast::error_code ec;
    // Asynchronous: the blocking handshake keeps the answer only when it accepts the upgrade.
    ws.async_handshake(response, "localhost", "/", [&ec](beast::error_code e) { ec = e; });
    io.run_for(5s);
    EXPECT_EQ(response.result(), GetParam().status) << ec.message();
    EXPECT_EQ(response[http::field::server], bridge::BRIDGE_SERVER_NAME);
}

INSTANTIATE_TEST_SUITE_P(Origins, BridgeHandshake,
                         testing::Values(handshake_case{"no_origin", std::nullopt,
                                                        http::status::switching_protocols},
                                         handshake_case{"local_page", "http://localhost:3000",
                                                        http::status::switching_protocols},
                                         handshake_case{"foreign_page", "https://evil.example",
                                                        http::status::forbidden}),
                         [](const auto& info) { return std::string(info.param.name); });

// While one connection's message waits on GDB, the server takes new connections: the probe
// names the busy bridge in time, and a second connection's message is handled after the first.
TEST_F(RunningBridge, AnswersHandshakesWhileAMessageWaitsOnGdb) {
    told_outcomes told;
    test_support::ws_client busy;
    ASSERT_NO_FATAL_FAILURE(keep_busy(busy, 4));

    EXPECT_EQ(bridge::identify_port_holder(bridge::WS_PORT, WINDOW_PROBE_LIMIT),
              port_holder::debug_bridge);
    test_support::ws_client second;
    second.send(R"({"type": "DEBUG_REQUEST", "action": "START"})");
    EXPECT_EQ(second.receive(), R"({"status": "no elf file found"})");
    EXPECT_EQ(busy.receive(1s), test_support::GENERIC_ERROR_REPLY);

    const auto outcomes = told.all();
    ASSERT_EQ(outcomes.size(), 2u) << "the probe was handled as a request";
    EXPECT_TRUE(outcomes[0].has_value()) << "the transfer fails first: GDB never answered";
    EXPECT_EQ(outcomes[1], std::nullopt);
}

// A loop that ends while one of its messages is being handled waits for the handling, and the
// connection ends with the loop, without a reply: the reply never goes to a loop that is gone.
TEST_F(RunningBridge, EndingItsLoopWhileAMessageIsHandledWaitsForIt) {
    test_support::ws_client client;
    ASSERT_NO_FATAL_FAILURE(keep_busy(client, 2));
    server_.reset();
    try {
        client.receive(5s);
        ADD_FAILURE() << "a reply came from a loop that was ended";
    } catch (const beast::system_error& e) {
        EXPECT_NE(e.code(), net::error::timed_out) << "the connection outlived its loop";
    }
}

// Another program on the port, answering a connection as its kind says, on a thread of its own.
enum class other_kind { silent, http_server, websocket_server };

class other_program {
  public:
    other_program(other_kind kind, http::status status, std::string server)
        : acceptor_(io_, {net::ip::make_address("127.0.0.1"), bridge::WS_PORT}),
          kind_(kind),
          status_(status),
          server_(std::move(server)) {
        acceptor_.async_accept(socket_, [this](beast::error_code ec) {
            if (!ec)
                on_connection();
        });
        thread_ = std::thread([this] { io_.run(); });
    }

    ~other_program() {
        io_.stop();
        thread_.join();
    }

  private:
    void on_connection() {
        if (kind_ == other_kind::http_server) {
            http::async_read(socket_, buffer_, request_, [this](beast::error_code ec, std::size_t) {
                if (!ec)
                    answer_http();
            });
        } else if (kind_ == other_kind::websocket_server) {
            ws_.emplace(std::move(socket_));
            ws_->async_accept([this](beast::error_code ec) {
                if (!ec)
                    ws_->async_read(buffer_, [](beast::error_code, std::size_t) {});
            });
        }
    }

    void answer_http() {
        response_ = {status_, request_.version()};
        response_.set(http::field::server, server_);
        response_.prepare_payload();
        http::async_write(socket_, response_, [](beast::error_code, std::size_t) {});
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket socket_{io_};
    std::optional<websocket::stream<tcp::socket>> ws_;
    beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    http::response<http::empty_body> response_;
    other_kind kind_;
    http::status status_;
    std::string server_;
    std::thread thread_;
};

struct holder_case {
    const char* name;
    std::optional<other_kind> kind;  // nothing listens without one
    http::status status;
    const char* server;
    port_holder expected;
};

class ProbeOf : public testing::TestWithParam<holder_case> {};

// Only an answer naming the bridge names it, a refused upgrade included.
TEST_P(ProbeOf, NamesOnlyTheBridge) {
    std::unique_ptr<other_program> holder;
    if (GetParam().kind)
        holder =
            std::make_unique<other_program>(*GetParam().kind, GetParam().status, GetParam().server);
    EXPECT_EQ(bridge::identify_port_holder(bridge::WS_PORT, 1s), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ProbeOf,
    testing::Values(holder_case{"nothing_listening", std::nullopt, http::status::ok, "",
                                port_holder::other_program},
                    holder_case{"silent_listener", other_kind::silent, http::status::ok, "",
                                port_holder::other_program},
                    holder_case{"web_server", other_kind::http_server, http::status::not_found,
                                "nginx", port_holder::other_program},
                    holder_case{"websocket_server", other_kind::websocket_server, http::status::ok,
                                "", port_holder::other_program},
                    holder_case{"refusing_bridge", other_kind::http_server, http::status::forbidden,
                                bridge::BRIDGE_SERVER_NAME, port_holder::debug_bridge},
                    holder_case{"refusing_other_server", other_kind::http_server,
                                http::status::forbidden, "debug-bridge-proxy",
                                port_holder::other_program}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
