// The whole road of a debug action: a WebSocket client, the real bridge program, the host's GDB
// standing in for the Xtensa GDB, and gdbserver on port 3333 standing in for OpenOCD.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_process.h"
#include "host_gdb.h"
#include "messages.h"
#include "remote_target.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::bridge_process;
using test_support::ws_client;

const std::string& kGeneric = test_support::GENERIC_ERROR_REPLY;
const std::string& kTransferred = test_support::TRANSFERRED_REPLY;

std::string upload(const fs::path& elf) {
    return test_support::transfer_message(
        "main.elf", test_support::base64_encode(test_support::read_file(elf)));
}

std::string action(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped += c;
        }
    }
    return R"({"type": "DEBUG_REQUEST", "action": ")" + escaped + R"("})";
}

std::string result(const std::string& status, const std::string& line_json) {
    return R"({"status": ")" + status + R"(", "lineNumber": )" + line_json + "}";
}

class EndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        elf_ = bridge_.folder().parent_path() / "build" / "main.elf";
        test_support::compile_demo_program(elf_);
    }

    bridge_process bridge_;
    fs::path elf_;
};

TEST_F(EndToEnd, DebugActionsThroughTheBridge) {
    test_support::install_host_gdb(bridge_.folder());
    test_support::remote_server server(elf_);
    bridge_.start_and_wait_listening();
    ws_client page;

    ASSERT_EQ(page.request(upload(elf_)), kTransferred) << bridge_.output();
    const std::string tick = test_support::demo_line("TICK");
    const std::string late = test_support::demo_line("LATE");

    EXPECT_EQ(page.request(action("ADD_BREAKPOINT_loop.c:" + tick)),
              result("Added breakpoint", "1"));
    EXPECT_EQ(page.request(action("STEP_OVER")), result("Breakpoint Hit", "\"" + tick + "\""));
    EXPECT_EQ(page.request(action("STEP_OVER")), result("Breakpoint Hit", "\"" + tick + "\""));
    for (const char* reset : {"START", "RESTART", "STOP"}) {
        EXPECT_EQ(page.request(action(reset)), result("Target Halted", "1")) << reset;
    }
    EXPECT_EQ(page.request(action("info registers")), result("", "1"));
    EXPECT_EQ(page.request(action("clear")), result("Breakpoints Cleared", "1"));

    // A line break would smuggle a second command into GDB; the refusal must not shift the
    // answers of the requests after it.
    EXPECT_EQ(page.request(action("ADD_BREAKPOINT_loop.c:" + late)),
              result("Added breakpoint", "1"));
    const fs::path smuggled = bridge_.folder() / "smuggled";
    EXPECT_EQ(page.request(action("info line\nshell touch " + smuggled.string())), kGeneric);
    EXPECT_EQ(page.request(action("STEP_OVER")), result("Breakpoint Hit", "\"" + late + "\""));
    EXPECT_FALSE(fs::exists(smuggled));

    EXPECT_EQ(page.request(R"({"type": "DEBUG_REQUEST", "action": 5})"), kGeneric);
    EXPECT_EQ(bridge_.close(), 0);
}

TEST_F(EndToEnd, MissingGdbFailsTheTransferAndTheNextTransferTriesAgain) {
    bridge_.start_and_wait_listening();
    ws_client page;
    EXPECT_EQ(page.request(upload(elf_)), kGeneric);
    EXPECT_EQ(bridge_.output().find("GDB Started"), std::string::npos);
    EXPECT_TRUE(fs::exists(bridge_.folder() / "debug" / "main.elf")) << "uploaded files stay";
    EXPECT_EQ(page.request(action("START")), R"({"status": "no elf file found"})");

    test_support::install_host_gdb(bridge_.folder());
    test_support::remote_server server(elf_);
    EXPECT_EQ(page.request(upload(elf_)), kTransferred);
    EXPECT_NE(bridge_.output().find("======= GDB Started ======="), std::string::npos);
    EXPECT_EQ(page.request(action("START")), result("Target Halted", "1"));

    // GDB ended from outside: every later action fails, the bridge keeps serving.
    const auto children = test_support::child_pids(bridge_.pid());
    ASSERT_EQ(children.size(), 1u) << "the bridge runs GDB and nothing else";
    const long gdb = children[0];
    ::kill(static_cast<pid_t>(gdb), SIGKILL);
    EXPECT_EQ(page.request(action("START")), kGeneric);
    EXPECT_EQ(page.request(action("STEP_OVER")), kGeneric);
    EXPECT_EQ(page.request(R"({"type": "X"})"), R"({"status": "Unknown command type"})");
    EXPECT_EQ(bridge_.close(), 0);
}

}  // namespace
