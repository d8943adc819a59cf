// Many pages at once against the real bridge with host GDB and gdbserver behind it: every
// message is answered exactly once and in order on its own connection, whatever the others send.
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <iostream>

#include <gtest/gtest.h>

#include "bridge_process.h"
#include "host_gdb.h"
#include "messages.h"
#include "raw_peer.h"
#include "remote_target.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace robustness;

constexpr int kConnections = 8;
// Sent in bursts of kWindow, so 1000 messages make 40 bursts of 25. A count that is no multiple of
// 25 works too, since the last burst is cut at the end of the list.
constexpr int kMessagesPerConnection = 1000;
// Messages sent before their replies are read, so that replies are queued behind each other.
constexpr int kWindow = 25;

const std::string kGeneric =
    R"({"status": "Unable to process request. Please check your device connections before trying again"})";

// Both arguments go into the JSON unescaped, so a quote or backslash in either would break the
// message. Plain names and Base64 text contain neither.
std::string transfer(const std::string& name, const std::string& encoded) {
    return R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": ")" + name +
           R"(", "encoded_content": ")" + encoded + R"("}]})";
}

struct message {
    std::uint8_t opcode;
    std::string payload;
    // Compared byte for byte with the payload received, so spacing and key order count.
    std::string reply;
};

// One connection's traffic: what it sends, what each message must be answered with, and the
// content its own file must hold at the end.
struct traffic {
    std::vector<message> messages;
    // Built from the connection's number, so no two connections write the same file and its final
    // content depends on one connection's order alone.
    std::string file_name;
    // Raw bytes before Base64, overwritten by every new transfer. It matches the stored file only
    // if the bridge handles the messages in the order they were sent.
    std::string last_content;
};

// The seed is the connection's number: every run sends the same traffic again, while the
// connections differ from each other.
traffic make_traffic(int connection) {
    std::mt19937 random(connection);
    traffic t;
    t.file_name = "load" + std::to_string(connection) + ".bin";
    const auto bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>(random());
        return s;
    };
    using kind = std::function<message()>;
    // Functions instead of ready messages, because sizes and contents are drawn anew at each call.
    // The eight kinds are equally likely, so each makes up about 125 of a connection's 1000
    // messages.
    const std::vector<kind> kinds = {
        [&] {
            // Gives 0 to 2047 bytes, so an empty file is a possible transfer too.
            std::string content = bytes(random() % 2048);
            t.last_content = content;
            return message{TEXT, transfer(t.file_name, test_support::base64_encode(content)),
                           R"({"status": "file transferred successfully"})"};
        },
        [&] {
            return message{TEXT, R"({"type": "DEBUG_REQUEST", "action": "clear"})",
                           R"({"status": "Breakpoints Cleared", "lineNumber": 1})"};
        },
        [&] {
            return message{TEXT, R"({"type": "DEBUG_REQUEST", "action": "info registers"})",
                           R"({"status": "", "lineNumber": 1})"};
        },
        [&] {
            // The JSON stops where the value of "action" should begin, so it cannot be parsed.
            return message{TEXT, R"({"type": "DEBUG_REQUEST", "action": )", kGeneric};
        },
        [&] {
            // Bad Base64 (a character outside ASCII) leaves an empty file of its own name, never
            // the connection's file.
            return message{TEXT,
                           transfer("bad" + std::to_string(connection) + ".bin", "QUJD\u00e9"),
                           kGeneric};
        },
        [&] {
            // Taken from the debug folder, "../outside3" would land directly in the bridge's
            // folder, which is where the test looks for it at the end.
            return message{TEXT, transfer("../outside" + std::to_string(connection), "QUJD"),
                           kGeneric};
        },
        [&] {
            // '#' first: random bytes that can never read as JSON.
            return message{BINARY, "#" + bytes(1 + random() % 512), kGeneric};
        },
        [&] {
            // Well-formed JSON whose type differs from the real one only in case, so it must be
            // refused as unknown.
            return message{TEXT, R"({"type": "debug_request", "action": "clear"})",
                           R"({"status": "Unknown command type"})"};
        },
    };
    for (int i = 0; i < kMessagesPerConnection; ++i)
        t.messages.push_back(kinds[random() % kinds.size()]());
    return t;
}

// Warms the bridge up, notes its memory, lets one thread per connection play its prepared traffic,
// and judges the results on the main thread once all of them are done.
TEST(Load, EveryMessageAnsweredOnceInOrderAndMemoryComesBack) {
    test_support::bridge_process bridge;
    const fs::path elf = bridge.folder().parent_path() / "build" / "main.elf";
    test_support::compile_demo_program(elf);
    test_support::install_host_gdb(bridge.folder());
    test_support::remote_server server(elf);
    bridge.start_and_wait_listening();
    {
        // The first transfer starts GDB once; every later one only writes its file.
        test_support::ws_client page;
        // Fatal on failure, since the replies expected below need a running GDB.
        ASSERT_EQ(page.request(transfer("main.elf",
                                        test_support::base64_encode(test_support::read_file(elf)))),
                  R"({"status": "file transferred successfully"})")
            << bridge.output();
        for (int i = 0; i < 20; ++i)
            page.request(R"({"type": "DEBUG_REQUEST", "action": "clear"})");
    }
    // Read after GDB has started and the warm-up page is gone, so that neither counts as growth.
    const long rss_before = resident_kib(bridge.pid());

    std::vector<traffic> all;
    for (int c = 0; c < kConnections; ++c)
        all.push_back(make_traffic(c));
    // One slot per connection, sized before the threads start. Each thread touches only its own
    // slot and nothing resizes the outer vector, so no lock is needed.
    std::vector<std::vector<std::string>> mismatches(kConnections);
    std::vector<int> extra_replies(kConnections, 0);
    std::vector<std::thread> pages;
    const auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < kConnections; ++c) {
        // The loop variable is copied because it changes while the thread runs. The rest is taken
        // by reference and outlives the threads, which are joined below.
        pages.emplace_back([&, c] {
            raw_peer peer;
            if (peer.handshake() != 101) {
                mismatches[c].push_back("handshake refused");
                return;
            }
            const auto& messages = all[c].messages;
            for (std::size_t first = 0; first < messages.size(); first += kWindow) {
                const std::size_t end = std::min(messages.size(), first + kWindow);
                std::string burst;
                for (std::size_t i = first; i < end; ++i)
                    burst += client_frame(messages[i].opcode, messages[i].payload);
                peer.write(burst);
                for (std::size_t i = first; i < end; ++i) {
                    // The n-th frame is held against the n-th message, so a lost or doubled reply
                    // also shifts the ones after it.
                    auto reply = peer.read_frame(60s);
                    const std::string got = reply ? reply->payload : "<no reply>";
                    if (got != messages[i].reply) {
                        mismatches[c].push_back("message " + std::to_string(i) + ": " + got +
                                                " instead of " + messages[i].reply);
                    }
                    // Going on would cost another 60 s of waiting for each message left.
                    if (!reply)
                        return;
                }
            }
            // Ends after 300 ms without a frame; each surplus frame starts that wait again.
            while (peer.read_frame(300ms))
                ++extra_replies[c];
        });
    }
    for (auto& p : pages)
        p.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << kConnections * kMessagesPerConnection << " messages on " << kConnections
              << " connections in " << seconds << " s\n";

    for (int c = 0; c < kConnections; ++c) {
        SCOPED_TRACE("connection " + std::to_string(c));
        // The streamed text is evaluated only on failure, so front() is never called on an empty
        // list.
        EXPECT_TRUE(mismatches[c].empty())
            << mismatches[c].size() << " wrong replies, the first: " << mismatches[c].front();
        EXPECT_EQ(extra_replies[c], 0) << "replies to nothing";
        const std::string stored =
            test_support::read_file(bridge.folder() / "debug" / all[c].file_name);
        // Not EXPECT_EQ, which would print both binary contents on failure.
        EXPECT_TRUE(stored == all[c].last_content)
            << "the file holds " << stored.size() << " bytes that are not the last transfer's "
            << all[c].last_content.size();
        EXPECT_FALSE(fs::exists(bridge.folder() / ("outside" + std::to_string(c))));
    }

    ASSERT_TRUE(bridge.running()) << bridge.errors();
    test_support::ws_client page;
    EXPECT_EQ(page.request(R"({"type": "DEBUG_REQUEST", "action": "clear"})"),
              R"({"status": "Breakpoints Cleared", "lineNumber": 1})");
    const long rss_after = resident_kib(bridge.pid());
    std::cout << "resident KiB before " << rss_before << ", after " << rss_after << "\n";
    // AddressSanitizer holds freed memory in quarantine on purpose.
    if (!kSanitized) {
        // Allows a fifth more: 50000 KiB before permits 60000 after. Multiplying first keeps the
        // integer division from dropping the factor to 1.
        EXPECT_LE(rss_after, rss_before * 12 / 10);
    }
    EXPECT_EQ(bridge.close(), 0);
}

}  // namespace
