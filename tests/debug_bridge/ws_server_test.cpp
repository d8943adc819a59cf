// The WebSocket transport on its own, with a handler that knows nothing of JSON: messages reach
// the handler whole and writable, with the padding it asked for, and its reply comes back as the
// answer; the handler hears of each written reply before the next message reaches it.
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <boost/asio/io_context.hpp>

#include "base/paths.h"
#include "browser_connection/ws_server.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t PADDING = 32;

// Answers "<text|binary>:<the message upper-cased in place>:<replies written before it>", or
// says what the transport got wrong about the buffer.
bridge::message_handler echo_handler(const std::shared_ptr<std::atomic<int>>& replies_written) {
    bridge::message_handler handler;
    handler.padding = PADDING;
    handler.handle = [replies_written](char* data, std::size_t size, std::size_t capacity,
                                       bool binary) -> std::string {
        if (capacity < size + PADDING)
            return "the padding is missing";
        volatile char past_the_end = data[capacity - 1];  // readable, as promised
        (void)past_the_end;
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(data[i])));
        return std::string(binary ? "binary:" : "text:") + std::string(data, size) + ":" +
               std::to_string(replies_written->load());
    };
    handler.after_reply = [replies_written] { ++*replies_written; };
    return handler;
}

// The server with the echo handler on a loop and thread of its own, until this ends.
class EchoServer : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        bridge::set_program_folder(fs::path(dir_.path().toStdString()));
        bridge::start_ws_server(loop_, echo_handler(replies_written_));
        thread_ = std::thread([this] { loop_.run(); });
    }

    void TearDown() override {
        loop_.stop();
        thread_.join();
        bridge::set_program_folder({});
    }

    QTemporaryDir dir_;
    std::shared_ptr<std::atomic<int>> replies_written_ = std::make_shared<std::atomic<int>>(0);
    boost::asio::io_context loop_;
    std::thread thread_;
};

struct echo_case {
    const char* name;
    std::string message;
    bool binary;
    std::string reply;
};

TEST_F(EchoServer, AnswersEachMessageWithTheHandlersReply) {
    const std::string large(3 << 20, 'a');  // past the size after which buffers are given back
    const std::vector<echo_case> cases = {
        {"text", "hello", false, "text:HELLO:0"},
        {"binary", "abc", true, "binary:ABC:1"},
        {"empty", "", false, "text::2"},
        {"json_is_only_text", R"({"type": "OTHER"})", false, R"(text:{"TYPE": "OTHER"}:3)"},
        {"large", large, false, "text:" + std::string(large.size(), 'A') + ":4"},
        {"after_the_large_one", "z", true, "binary:Z:5"},
    };
    test_support::ws_client client;
    for (const auto& c : cases) {
        EXPECT_EQ(client.request(c.message, c.binary), c.reply) << c.name;
        EXPECT_TRUE(client.last_was_text()) << c.name;
    }
    // Another connection is served by the same handler.
    test_support::ws_client second;
    EXPECT_EQ(second.request("next"), "text:NEXT:6");
}

}  // namespace
