// The driver's front, debug_interface, in this process against the host's GDB (standing in for
// the Xtensa GDB) and gdbserver on port 3333 (standing in for the on-chip debugger server): how
// it starts GDB, carries actions out, and fails when GDB or the server is missing. A failed
// action is read from its failure's reason, the line the message boundary logs.

#include "debugger_connection/debugger_connection.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/paths.h"
#include "driver_checks.h"
#include "messages.h"
#include "remote_target.h"

namespace {

using namespace bridge;
using namespace std::chrono_literals;
using test_support::failure_reason;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::remote_server;

const std::string TICK = test_support::demo_line("TICK");
const std::string LATE = test_support::demo_line("LATE");
const std::string NEVER = test_support::demo_line("NEVER");

class GdbDriver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = std::filesystem::temp_directory_path() /
                  ("gdb-driver-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_ / "debug");
        const auto bin = folder_ / "dependencies" / "xtensa-esp-elf-gdb" / "bin";
        std::filesystem::create_directories(bin);
        // The stand-in records how it was started, then becomes the host's GDB.
        const auto gdb = bin / "xtensa-esp32-elf-gdb";
        std::ofstream(gdb) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" << arguments_file()
                           << "\"\nexec /usr/bin/gdb \"$@\"\n";
        std::filesystem::permissions(gdb, std::filesystem::perms::owner_all);
        test_support::compile_demo_program(elf());
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

    void SetUp() override {
        saved_delay_ = gdb_start_delay();
        set_gdb_start_delay(0ms);
        set_program_folder(folder_);
    }
    void TearDown() override {
        set_gdb_start_delay(saved_delay_);
        set_program_folder({});
    }

    static std::filesystem::path elf() { return folder_ / "debug" / "main.elf"; }
    static std::filesystem::path arguments_file() { return folder_ / "arguments.txt"; }

    static std::filesystem::path folder_;
    std::chrono::milliseconds saved_delay_{};
};

std::filesystem::path GdbDriver::folder_;

using test_support::lines_of;

const command_result HALTED{"Target Halted", 1};

TEST_F(GdbDriver, DebugActionsGiveTheirResults) {
    remote_server server(elf());
    ::testing::internal::CaptureStdout();
    debug_interface gdb;
    EXPECT_THAT(lines_of(::testing::internal::GetCapturedStdout()),
                ::testing::Contains("======= GDB Started ======="));

    EXPECT_EQ(gdb.elf_file, elf());
    EXPECT_EQ(gdb.gdb_path, folder_ / "dependencies/xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb");
    std::ifstream arguments(arguments_file());
    std::vector<std::string> started;
    for (std::string line; std::getline(arguments, line);)
        started.push_back(line);
    EXPECT_EQ(started, (std::vector<std::string>{gdb.gdb_path.string(), elf().string(),
                                                 "--interpreter=mi3"}));

    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + TICK),
              (command_result{"Added breakpoint", 1}));
    EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), (command_result{"Breakpoint Hit", TICK}));
    EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), (command_result{"Breakpoint Hit", TICK}));
    // The server stand-in takes "monitor reset halt" as OpenOCD does.
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_EQ(gdb.send_command_to_gdb("RESTART"), HALTED);
    EXPECT_EQ(gdb.send_command_to_gdb("STOP"), HALTED);
    // A breakpoint GDB cannot set is no breakpoint added.
    EXPECT_THROW(gdb.send_command_to_gdb("ADD_BREAKPOINT_nosuchfile.c:1"), failure_with_reason);
    EXPECT_EQ(gdb.send_command_to_gdb("info registers"), (command_result{"", 1}));
    // A command word that no GDB the bridge knows has is refused before it reaches GDB.
    EXPECT_THROW(gdb.send_command_to_gdb("nosuchcommand"), failure_with_reason);
    // Stopped at TICK, so this removes its breakpoint; the late one is then the only one.
    EXPECT_EQ(gdb.send_command_to_gdb("clear"), (command_result{"Breakpoints Cleared", 1}));
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + LATE),
              (command_result{"Added breakpoint", 1}));
    // The target runs for a while before it stops: the poll's "info line" waits for it.
    EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), (command_result{"Breakpoint Hit", LATE}));
    EXPECT_EQ(gdb.send_command_to_gdb("continue"), (command_result{"Breakpoint Hit", LATE}));
}

TEST_F(GdbDriver, AnActionWithALineBreakIsRefusedBeforeGdbSeesIt) {
    remote_server server(elf());
    ::testing::internal::CaptureStdout();
    debug_interface gdb;
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + LATE),
              (command_result{"Added breakpoint", 1}));
    // Had it been written, the breakpoint at TICK would be hit first, and the answer of its
    // second line would be taken for the answer of the next request.
    EXPECT_THROW(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + TICK + "\ninfo line"),
                 std::invalid_argument);
    EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), (command_result{"Breakpoint Hit", LATE}));
    EXPECT_EQ(gdb.send_command_to_gdb("info registers"), (command_result{"", 1}));
    ::testing::internal::GetCapturedStdout();
}

TEST_F(GdbDriver, GdbKilledFromOutsideFailsEveryLaterAction) {
    remote_server server(elf());
    ::testing::internal::CaptureStdout();
    debug_interface gdb;
    ASSERT_EQ(::kill(static_cast<pid_t>(gdb.gdb_command_sender->gdbmi.pid()), SIGKILL), 0);
    std::string reason;
    for (const char* action : {"info registers", "STEP_OVER", "START", "echo \x1b[2J\tError:"}) {
        SCOPED_TRACE(action);
        reason = failure_reason(gdb, action);
        // One line for each failed exchange (the boundary escapes the page's control characters
        // when it logs it).
        EXPECT_THAT(reason, HasSubstr("not running"));
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    }
    EXPECT_THAT(reason, HasSubstr("\"echo \x1b[2J\tError:\" failed"));
    // The driver itself wrote nothing of the failures.
    EXPECT_THAT(lines_of(::testing::internal::GetCapturedStdout()),
                ::testing::ElementsAre("======= GDB Started ======="));
}

TEST_F(GdbDriver, KillProcessesFromAnotherThreadEndsAPoll) {
    remote_server server(elf());
    ::testing::internal::CaptureStdout();
    std::promise<debug_interface*> polling;
    std::string reason;
    auto server_thread = std::async(std::launch::async, [&]() -> std::string {
        // Like the bridge's server thread: it owns GDB and blocks in the poll.
        std::unique_ptr<debug_interface> gdb;
        try {
            gdb = std::make_unique<debug_interface>();
            gdb->send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + NEVER);
        } catch (const std::exception& failure) {
            polling.set_value(nullptr);
            return std::string("set-up failed: ") + failure.what();
        }
        polling.set_value(gdb.get());
        try {
            gdb->send_command_to_gdb("STEP_OVER");
            return "STEP_OVER gave a result";
        } catch (const failure_with_reason& failure) {
            reason = failure.reason();
            return failure.what();
        } catch (const std::runtime_error& failure) {
            return failure.what();
        }
    });
    debug_interface* gdb = polling.get_future().get();
    ASSERT_NE(gdb, nullptr) << server_thread.get();
    std::this_thread::sleep_for(300ms);  // well inside the poll by then
    gdb->kill_processes();
    const std::string ended = server_thread.get();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(ended, HasSubstr("STEP_OVER")) << log;
    // GDB's end, not the 10-second limit, ended the poll.
    EXPECT_THAT(reason, HasSubstr("GDB is not running"));
}

TEST_F(GdbDriver, WithoutARemoteServerTheSetUpFinishesAndStepOverIsRefused) {
    ::testing::internal::CaptureStdout();
    try {
        // Nothing listens on 3333: GDB says so at once, and the actions that need the target
        // fail at once; a breakpoint needs none.
        debug_interface gdb;
        EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + TICK),
                  (command_result{"Added breakpoint", 1}));
        EXPECT_THAT(failure_reason(gdb, "STEP_OVER"),
                    HasSubstr("GDB command \"continue\" failed: no debugger server listens on "
                              "port 3333"));
        EXPECT_THAT(failure_reason(gdb, "STOP"),
                    HasSubstr("GDB command \"monitor reset halt\" failed: no debugger server "
                              "listens on port 3333"));
    } catch (const std::exception& failure) {
        ADD_FAILURE() << failure.what();
    }
    const auto log = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(log.size(), 2U) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], "======= GDB Started =======");
    EXPECT_THAT(log[1], HasSubstr("GDB is not connected to the board yet: no debugger server "
                                  "listens on port 3333"));
}

TEST_F(GdbDriver, MissingGdbFailsTheConstructionAfterTheWait) {
    const auto empty = folder_ / "empty";
    std::filesystem::create_directories(empty);
    set_program_folder(empty);
    set_gdb_start_delay(200ms);
    ::testing::internal::CaptureStdout();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(debug_interface{}, gdb_mi::start_error);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr("GDB Started")));
    EXPECT_GE(waited, 200ms);
}

}  // namespace
