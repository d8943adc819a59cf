// The real bridge against a peer that breaks the WebSocket protocol on a plain TCP connection.
// After every case the bridge must still serve a well-behaved page, must not have touched any
// file outside its debug folder, and its memory must come back to where it was.
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_process.h"
#include "raw_peer.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace robustness;

const std::string kRequest = R"({"type": "DEBUG_REQUEST", "action": "START"})";
const std::string kNoElf = R"({"status": "no elf file found"})";

// Memory the bridge may keep after a case: allocator caches and the like, far below the
// 32 MiB of the largest message a case leaves behind.
constexpr long kMemoryMarginKib = 8 * 1024;

struct hostile_case {
    std::string name;
    // Plays the hostile peer and checks what it sees; `served` tells whether a normal page is
    // answered at that moment (for cases whose peer keeps its connection open).
    std::function<void(const std::function<void()>& served)> play;
};

// The case's name in test listings, instead of its bytes.
void PrintTo(const hostile_case& value, std::ostream* os) {
    *os << value.name;
}

void expect_refused_handshake(const std::string& request) {
    raw_peer peer;
    const int status = peer.handshake(request);
    EXPECT_NE(status, 101) << "a broken handshake was accepted";
    EXPECT_TRUE(peer.closed_by_server(10s)) << "the bridge kept a refused handshake open";
}

// A connection that has completed the handshake.
std::unique_ptr<raw_peer> open_peer(int receive_buffer = 0) {
    auto peer = std::make_unique<raw_peer>(receive_buffer);
    EXPECT_EQ(peer->handshake(), 101);
    return peer;
}

// The bridge fails the connection: it closes, and no message is answered.
void expect_failed_connection(const std::string& bytes) {
    auto peer = open_peer();
    peer->write(bytes);
    EXPECT_TRUE(peer->closed_by_server(10s)) << "a protocol violation left the connection open";
    EXPECT_EQ(peer->text_seen(), "") << "a violating message was answered";
}

// The next data message the peer gets, answering pings is not its business here.
std::string next_text(raw_peer& peer) {
    for (;;) {
        auto f = peer.read_frame(10s);
        if (!f)
            return "<connection closed or silent>";
        if (f->opcode == TEXT)
            return f->payload;
    }
}

std::vector<hostile_case> cases() {
    std::vector<hostile_case> c;

    // Broken handshakes.
    c.push_back({"GarbageInsteadOfHttp",
                 [](auto&) { expect_refused_handshake("\x16\x03\x01\x02\x00garbage\r\n\r\n"); }});
    c.push_back({"NoUpgradeHeader",
                 [](auto&) { expect_refused_handshake("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); }});
    c.push_back({"WrongWebSocketVersion", [](auto&) {
                     expect_refused_handshake(
                         "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: "
                         "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 8\r\n\r\n");
                 }});
    c.push_back({"NoWebSocketKey", [](auto&) {
                     expect_refused_handshake(
                         "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: "
                         "Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n");
                 }});
    c.push_back({"PostInsteadOfGet", [](auto&) {
                     std::string request = upgrade_request();
                     request.replace(0, 3, "POST");
                     expect_refused_handshake(request);
                 }});
    c.push_back({"HugeHeader", [](auto&) {
                     expect_refused_handshake(
                         upgrade_request("X-Filler: " + std::string(1 << 20, 'a') + "\r\n"));
                 }});
    c.push_back({"HandshakeCutShort", [](const auto& served) {
                     raw_peer peer;
                     peer.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgr");
                     served();  // a half-sent handshake must not hold up the others
                     peer.close();
                 }});

    // Frames that break RFC 6455: the connection is failed, nothing is answered.
    c.push_back({"UnmaskedClientFrame", [](auto&) {
                     expect_failed_connection(client_frame(TEXT, kRequest, unmasked()));
                 }});
    c.push_back({"InvalidUtf8InText", [](auto&) {
                     expect_failed_connection(
                         client_frame(TEXT, R"({"type": "DEBUG_REQUEST", "action": ")"
                                            "\xc3\x28\xff\xfe"
                                            R"("})"));
                 }});
    c.push_back({"InvalidUtf8AcrossFragments", [](auto&) {
                     // The first half of a two-byte sequence ends the message.
                     expect_failed_connection(client_frame(TEXT, "{\"type\": \"\xc3", fragment()) +
                                              client_frame(CONTINUATION, "\"}"));
                 }});
    c.push_back({"ReservedBitsWithoutExtension", [](auto&) {
                     expect_failed_connection(client_frame(TEXT, kRequest, reserved_bits(4)));
                 }});
    c.push_back(
        {"ReservedOpcode", [](auto&) { expect_failed_connection(client_frame(0x3, "x")); }});
    c.push_back({"ContinuationWithoutStart",
                 [](auto&) { expect_failed_connection(client_frame(CONTINUATION, kRequest)); }});
    c.push_back({"NewMessageInsideFragmentedOne", [](auto&) {
                     expect_failed_connection(client_frame(TEXT, "{\"ty", fragment()) +
                                              client_frame(TEXT, kRequest));
                 }});
    c.push_back({"FragmentedPing",
                 [](auto&) { expect_failed_connection(client_frame(PING, "p", fragment())); }});
    c.push_back({"PingOver125Bytes", [](auto&) {
                     expect_failed_connection(client_frame(PING, std::string(126, 'p')));
                 }});
    c.push_back({"LengthWithTopBitSet", [](auto&) {
                     expect_failed_connection(
                         client_frame(TEXT, "x", declaring(0x8000000000000001ull)));
                 }});

    // Frames whose length promises more than comes.
    c.push_back({"LengthLargerThanData", [](const auto& served) {
                     auto peer = open_peer();
                     peer->write(client_frame(TEXT, kRequest, declaring(100000)));
                     served();  // the bridge waits for the rest without holding up others
                     EXPECT_EQ(peer->read_frame(200ms), std::nullopt)
                         << "a partial message was answered";
                     peer->close();
                 }});
    c.push_back({"HugeLengthThenSilence", [](const auto& served) {
                     // 2^62 bytes announced: nothing may be reserved for them up front.
                     auto peer = open_peer();
                     peer->write(client_frame(BINARY, "{}", declaring(1ull << 62)));
                     served();
                     peer->close();
                 }});
    c.push_back({"TruncatedHeader", [](auto&) {
                     auto peer = open_peer();
                     peer->write(client_frame(TEXT, std::string(70000, 'x')).substr(0, 5));
                     peer->close();
                 }});
    c.push_back({"TruncatedPayload", [](auto&) {
                     auto peer = open_peer();
                     peer->write(client_frame(TEXT, kRequest).substr(0, 12));
                     peer->close();
                 }});
    c.push_back(
        {"DroppedHalfwayThrough64MiB", [](const auto& served) {
             auto peer = open_peer();
             const std::string prefix =
                 R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "main.elf", "encoded_content": ")";
             std::string half = prefix + std::string((32u << 20) - prefix.size(), 'A');
             const std::string whole_frame = client_frame(TEXT, half, declaring(64u << 20));
             ASSERT_TRUE(peer->write(whole_frame));
             served();
             peer->close();
         }});

    c.push_back(
        {"LargeMessageRefusedAfterParsing", [](auto&) {
             // A 32 MiB message that the JSON reader walks whole before the bad name
             // fails it: the reader's memory for it must not stay with the bridge.
             auto peer = open_peer();
             const std::string message =
                 R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "../outside", "encoded_content": ")" +
                 std::string(32u << 20, 'A') + R"("}]})";
             ASSERT_TRUE(peer->write(client_frame(TEXT, message)));
             EXPECT_EQ(
                 next_text(*peer),
                 R"({"status": "Unable to process request. Please check your device connections before trying again"})");
             peer->close();
         }});

    // Legal but unusual traffic: answered correctly.
    c.push_back({"FragmentedMessage", [](auto&) {
                     auto peer = open_peer();
                     std::string bytes;
                     for (std::size_t i = 0; i < kRequest.size(); i += 5) {
                         const auto op = i == 0 ? TEXT : CONTINUATION;
                         bytes += client_frame(op, kRequest.substr(i, 5),
                                               final_if(i + 5 >= kRequest.size()));
                     }
                     peer->write(bytes);
                     EXPECT_EQ(next_text(*peer), kNoElf);
                 }});
    c.push_back({"FragmentedBinaryMessageInUtf16", [](auto&) {
                     auto peer = open_peer();
                     std::string utf16 = "\xff\xfe";
                     for (char ch : kRequest) {
                         utf16 += ch;
                         utf16 += '\0';
                     }
                     peer->write(client_frame(BINARY, utf16.substr(0, 7), fragment()) +
                                 client_frame(CONTINUATION, utf16.substr(7)));
                     EXPECT_EQ(next_text(*peer), kNoElf);
                 }});
    c.push_back({"ControlFramesInsideFragmentedMessage", [](auto&) {
                     auto peer = open_peer();
                     peer->write(client_frame(TEXT, kRequest.substr(0, 10), fragment()) +
                                 client_frame(PING, "in the middle") +
                                 client_frame(PONG, "unasked") +
                                 client_frame(CONTINUATION, kRequest.substr(10)));
                     auto pong = peer->read_frame(10s);
                     ASSERT_TRUE(pong);
                     EXPECT_EQ(pong->opcode, PONG);
                     EXPECT_EQ(pong->payload, "in the middle");
                     EXPECT_EQ(next_text(*peer), kNoElf);
                 }});
    c.push_back({"CloseInsideFragmentedMessage", [](auto&) {
                     auto peer = open_peer();
                     peer->write(client_frame(TEXT, kRequest.substr(0, 10), fragment()) +
                                 client_frame(CLOSE, "\x03\xe8"));
                     auto reply = peer->read_frame(10s);
                     ASSERT_TRUE(reply);
                     EXPECT_EQ(reply->opcode, CLOSE) << "the half message was not dropped";
                     EXPECT_TRUE(peer->closed_by_server(10s));
                 }});
    c.push_back({"PingFlood", [](auto&) {
                     // Every ping is answered, and the message after them still is.
                     constexpr int kPings = 5000;
                     auto peer = open_peer();
                     std::string flood;
                     for (int i = 0; i < kPings; ++i)
                         flood += client_frame(PING, std::to_string(i));
                     flood += client_frame(TEXT, kRequest);
                     int pongs = 0;
                     std::string reply;
                     std::thread reader([&] {
                         while (auto f = peer->read_frame(20s)) {
                             if (f->opcode == PONG && f->payload == std::to_string(pongs))
                                 ++pongs;
                             if (f->opcode == TEXT) {
                                 reply = f->payload;
                                 break;
                             }
                         }
                     });
                     EXPECT_TRUE(peer->write(flood));
                     reader.join();
                     EXPECT_EQ(pongs, kPings);
                     EXPECT_EQ(reply, kNoElf);
                 }});
    c.push_back({"ClientThatNeverReads", [](const auto& served) {
                     // Requests pile up until the connection takes no more; the bridge then
                     // stops reading this peer but keeps serving the others.
                     auto peer = open_peer(4096);
                     std::string burst;
                     for (int i = 0; i < 300000; ++i)
                         burst += client_frame(TEXT, kRequest);
                     const std::size_t taken = peer->write_until_blocked(burst, 5s);
                     EXPECT_LT(taken, burst.size()) << "the replies never filled the connection";
                     served();
                     peer->close();
                 }});
    return c;
}

class HostilePeer : public testing::TestWithParam<hostile_case> {
  protected:
    // A bridge of its own for every case, so that a case that ends the bridge fails alone.
    void SetUp() override {
        bridge_.start_and_wait_listening();
        // Settle the allocator with a few ordinary messages before memory is compared.
        for (int i = 0; i < 10; ++i)
            expect_served();
    }

    // A well-behaved page, over a connection with time limits, so that a bridge that accepts
    // but never answers fails the case instead of hanging it.
    static void expect_served() {
        raw_peer page;
        ASSERT_EQ(page.handshake(), 101) << "the bridge does not complete handshakes";
        for (const auto& [request, reply] :
             {std::pair<std::string, std::string>{kRequest, kNoElf},
              {R"({"type": "OTHER"})", R"({"status": "Unknown command type"})"}}) {
            page.write(client_frame(TEXT, request));
            EXPECT_EQ(next_text(page), reply);
        }
    }

    test_support::bridge_process bridge_;
};

TEST_P(HostilePeer, BridgeStaysWholeAndServesOthers) {
    const fs::path scratch = bridge_.folder().parent_path();
    // The log file grows with what the bridge logs, as standard output does.
    const auto snapshot = [&] {
        return folder_snapshot(
            scratch, {"stdout.txt", "stderr.txt", "program/debug", "program/debug-bridge.log"});
    };
    const auto files_before = snapshot();
    const long rss_before = resident_kib(bridge_.pid());
    const long committed_before = committed_kib(bridge_.pid());

    GetParam().play([] {
        SCOPED_TRACE("while the hostile peer is connected");
        expect_served();
    });

    SCOPED_TRACE("after the hostile peer");
    expect_served();
    ASSERT_TRUE(bridge_.running()) << bridge_.errors();
    EXPECT_EQ(snapshot(), files_before);

    // Memory is handed back once the connection is gone, which the bridge notices shortly.
    // Under AddressSanitizer freed memory is held in quarantine on purpose, so it cannot return.
    if (!kSanitized) {
        long rss_after = 0;
        long committed_after = 0;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        do {
            std::this_thread::sleep_for(50ms);
            rss_after = resident_kib(bridge_.pid());
            committed_after = committed_kib(bridge_.pid());
        } while ((rss_after > rss_before + kMemoryMarginKib ||
                  committed_after > committed_before + kMemoryMarginKib) &&
                 std::chrono::steady_clock::now() < deadline);
        EXPECT_LE(rss_after, rss_before + kMemoryMarginKib)
            << "resident KiB before " << rss_before << ", after " << rss_after;
        EXPECT_LE(committed_after, committed_before + kMemoryMarginKib)
            << "committed KiB before " << committed_before << ", after " << committed_after;
    }
    if (HasFailure())
        std::cerr << "bridge's error stream:\n" << bridge_.errors();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePeer, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
