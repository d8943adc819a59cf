// The GDB exchange's rules (gdb_handler) through the driver's front, against a target that runs
// until a person acts: a command for a running target halts it first, STEP_OVER waits for a stop
// up to a shortened bound, a GDB that answers nothing is ended, and what GDB prints with OpenOCD
// and an ESP32 behind it (replayed by a stand-in) has a clear outcome. A failed action is read
// from its failure's reason, the line the message boundary logs.

#include "debugger_connection/gdb_handler.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <QString>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "bridge_process.h"
#include "debugger_connection/debugger_connection.h"
#include "driver_checks.h"
#include "host_gdb.h"
#include "messages.h"
#include "remote_target.h"

namespace {

using namespace bridge;
using namespace std::chrono_literals;
using test_support::failure_reason;
using test_support::lines_of;
using test_support::remote_server;
using ::testing::HasSubstr;
using ::testing::Not;

const command_result HALTED{"Target Halted", 1};

// ---------------------------------------------------------------------------------------------
// A target that runs until a person acts, with a shortened poll bound

std::string process_state(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    return close == std::string::npos ? "gone" : content.substr(close + 2, 1);
}

bool ends_within(std::int64_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string state = process_state(pid);
        if (state == "Z" || state == "gone")
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Splits the line GDB reads into the driver's token and the command, as GDB does.
const std::string SPLIT_TOKEN =
    R"(command=${line#"${line%%[!0-9]*}"}; token=${line%"$command"}; command=${command# })";

class RunningTarget : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = std::filesystem::temp_directory_path() /
                  ("running-target-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_ / "debug");
        test_support::compile_trigger_program(folder_ / "debug" / "main.elf");
        install_gdb("#!/bin/sh\nexec /usr/bin/gdb \"$@\"\n");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

    static void install_gdb(const std::string& script) {
        const auto bin = folder_ / "dependencies" / "xtensa-esp-elf-gdb" / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "xtensa-esp32-elf-gdb") << script;
        std::filesystem::permissions(bin / "xtensa-esp32-elf-gdb",
                                     std::filesystem::perms::owner_all);
    }

    void SetUp() override {
        set_gdb_start_delay(0ms);
        set_breakpoint_poll_limit(2s);
        set_program_folder(folder_);
        std::filesystem::remove(trigger());
    }
    void TearDown() override {
        set_gdb_start_delay(GDB_START_DELAY);
        set_breakpoint_poll_limit(BREAKPOINT_POLL_LIMIT);
        set_program_folder({});
    }

    static std::filesystem::path elf() { return folder_ / "debug" / "main.elf"; }
    static std::filesystem::path trigger() { return folder_ / "press"; }
    static QString trigger_argument() { return QString::fromStdString(trigger().string()); }
    static void press() { std::ofstream(trigger()) << "now"; }

    static std::filesystem::path folder_;
};

std::filesystem::path RunningTarget::folder_;

const std::string TRIGGERED = test_support::trigger_line("TRIGGERED");

using std::chrono::steady_clock;

TEST_F(RunningTarget, ACommandForARunningTargetHaltsItAndIsCarriedOut) {
    remote_server server(elf(), {trigger_argument()});
    ::testing::internal::CaptureStdout();
    debug_interface gdb;
    const std::int64_t gdb_pid = gdb.gdb_command_sender->gdbmi.pid();
    // A resuming command typed in the page's command box: GDB answers at once, the target runs.
    EXPECT_EQ(gdb.send_command_to_gdb("c"), (command_result{"", 1}));
    // Each of these halts it first, as a debugger does to add a breakpoint, and then gets its
    // own result at once, not the generic reply at the poll bound.
    const auto began = steady_clock::now();
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_trigger.c:" + TRIGGERED),
              (command_result{"Added breakpoint", 1}));
    EXPECT_EQ(gdb.send_command_to_gdb("c"), (command_result{"", 1}));
    EXPECT_EQ(gdb.send_command_to_gdb("c"), (command_result{"", 1}));
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_LT(steady_clock::now() - began, 5s) << "waited for the bound";
    EXPECT_EQ(gdb.gdb_command_sender->gdbmi.pid(), gdb_pid) << "the same GDB answers";
    press();
    EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), (command_result{"Breakpoint Hit", TRIGGERED}));
    const auto log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("GDB command \"break trigger.c:" + TRIGGERED +
                               "\": the target was running and was halted to carry the command "
                               "out"));
    EXPECT_THAT(log, Not(HasSubstr("failed")));
}

// "c" before STEP_OVER: the target runs already, and nothing hits. The old way sent "continue"
// anyway; GDB held it, ran it after the halt at the bound, and the bridge took the target that
// ran again for a GDB that did not come back, and ended it.
TEST_F(RunningTarget, StepOverOnARunningTargetWaitsForItsStopAndHaltsItAtTheBound) {
    remote_server server(elf(), {trigger_argument()});
    ::testing::internal::CaptureStdout();
    debug_interface gdb;
    const std::int64_t gdb_pid = gdb.gdb_command_sender->gdbmi.pid();
    EXPECT_EQ(gdb.send_command_to_gdb("c"), (command_result{"", 1}));
    const auto began = steady_clock::now();
    EXPECT_THAT(failure_reason(gdb, "STEP_OVER"),
                HasSubstr("GDB command \"continue\" failed: no breakpoint stop within 2000 ms; "
                          "the target was halted"));
    EXPECT_GE(steady_clock::now() - began, 2s) << "the bound";
    const auto next = steady_clock::now();
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_LT(steady_clock::now() - next, 5s);
    EXPECT_EQ(gdb.gdb_command_sender->gdbmi.pid(), gdb_pid) << "a healthy GDB is never ended";
    ::testing::internal::GetCapturedStdout();
}

TEST_F(RunningTarget, AProgramThatExitsEndsThePollAtOnce) {
    press();  // the program exits as soon as it runs
    remote_server server(elf(), {trigger_argument(), "exit"});
    ::testing::internal::CaptureStdout();
    debug_interface gdb;
    set_breakpoint_poll_limit(BREAKPOINT_POLL_LIMIT);
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_trigger.c:" + TRIGGERED),
              (command_result{"Added breakpoint", 1}));
    const auto began = steady_clock::now();
    EXPECT_THAT(failure_reason(gdb, "STEP_OVER"),
                HasSubstr("GDB command \"continue\" failed: the target stopped without reaching a "
                          "breakpoint: the program exited with code 03"));
    EXPECT_LT(steady_clock::now() - began, 15s) << "ended by the exit, not by the bound";
    ::testing::internal::GetCapturedStdout();
}

// A GDB that answers nothing at all to a command within its limit is stuck: ended, and started
// again by the next upload. Two ways to get stuck: a run that GDB holds in the foreground (it then
// reads no interrupt), and a command that never ends with the target halted ("eval" of a
// "while 1").
TEST_F(RunningTarget, AGdbThatAnswersNothingIsEndedAndStartedAgainOnRequest) {
    struct stuck_case {
        const char* action;
        const char* reason;
    };
    const stuck_case cases[] = {
        {"STEP_OVER",
         "GDB command \"continue\" failed: GDB printed nothing for 10000 ms after "
         "\"-exec-interrupt\" and did not answer the interrupt; GDB was ended; the next upload "
         "starts a new GDB"},
        {"echo hang",
         "GDB command \"echo hang\" failed: GDB printed nothing for 10000 ms after \"echo "
         "hang\" and did not answer the interrupt; GDB was ended; the next upload starts a new "
         "GDB"},
    };
    // Takes "continue" and runs the target, then reads nothing more; "echo hang" it never
    // answers. It ignores interrupts: it is stuck.
    install_gdb("#!/bin/sh\ntrap '' INT\nwhile IFS= read -r line; do " + SPLIT_TOKEN + R"(
  case "$command" in
    target*) printf '=thread-group-started,id="i1",pid="1"\n' ;;
    continue*) printf '%s^running\n*running,thread-id="all"\n(gdb) \n' "$token"; exec sleep 1000 ;;
    'echo hang') exec sleep 1000 ;;
  esac
  printf '%s^done\n(gdb) \n' "$token"
done
)");
    set_breakpoint_poll_limit(500ms);
    for (const auto& [action, reason] : cases) {
        SCOPED_TRACE(action);
        ::testing::internal::CaptureStdout();
        try {
            debug_interface gdb;
            const std::int64_t first = gdb.gdb_command_sender->gdbmi.pid();
            EXPECT_EQ(failure_reason(gdb, action), reason);
            EXPECT_TRUE(ends_within(first, 5s)) << "the stuck GDB still runs";
            // Until a new GDB starts, every action fails at once, saying what to do.
            const auto began = steady_clock::now();
            EXPECT_EQ(failure_reason(gdb, "print 1"),
                      "GDB command \"print 1\" failed: GDB was ended after it stopped answering; "
                      "upload the program again to start a new GDB");
            EXPECT_LT(steady_clock::now() - began, 1s);

            gdb.restart_gdb_if_ended();
            const std::int64_t second = gdb.gdb_command_sender->gdbmi.pid();
            EXPECT_NE(second, 0);
            EXPECT_NE(second, first);
            EXPECT_EQ(gdb.send_command_to_gdb("print 1"), (command_result{"", 1}));
            gdb.restart_gdb_if_ended();  // a running GDB stays
            EXPECT_EQ(gdb.gdb_command_sender->gdbmi.pid(), second);
        } catch (const std::exception& failure) {
            ADD_FAILURE() << failure.what();
        }
        EXPECT_THAT(
            lines_of(::testing::internal::GetCapturedStdout()),
            ::testing::ElementsAre("======= GDB Started =======", "======= GDB Started ======="));
    }
    install_gdb("#!/bin/sh\nexec /usr/bin/gdb \"$@\"\n");
}

// The GDB as the chip's distributions ship it: a launcher that runs the real GDB as its child
// and ignores SIGINT itself.
TEST_F(RunningTarget, AGdbBehindALauncherIsHaltedAndEndedWithEverythingItStarted) {
    test_support::install_launched_gdb(folder_);
    remote_server server(elf(), {trigger_argument()});
    ::testing::internal::CaptureStdout();
    try {
        debug_interface gdb;
        const std::int64_t launcher = gdb.gdb_command_sender->gdbmi.pid();
        const auto children = test_support::child_pids(launcher);
        ASSERT_EQ(children.size(), 1U) << "the launcher runs GDB";
        EXPECT_THAT(failure_reason(gdb, "STEP_OVER"),
                    HasSubstr("no breakpoint stop within 2000 ms; the target was halted"));
        const auto began = steady_clock::now();
        EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
        EXPECT_LT(steady_clock::now() - began, 5s);
        EXPECT_EQ(gdb.gdb_command_sender->gdbmi.pid(), launcher);
        EXPECT_EQ(test_support::child_pids(launcher), children) << "the same GDB answers";
        gdb.kill_processes();
        EXPECT_TRUE(ends_within(launcher, 5s)) << "the launcher still runs";
        EXPECT_TRUE(ends_within(children[0], 5s)) << "the launcher's GDB still runs";
    } catch (const std::exception& failure) {
        ADD_FAILURE() << failure.what();
    }
    install_gdb("#!/bin/sh\nexec /usr/bin/gdb \"$@\"\n");
    ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------------------------
// What GDB prints with OpenOCD and an ESP32 behind it, replayed by a stand-in

class BoardSession : public RunningTarget {
  protected:
    void use_scenario(const std::string& scenario) {
        install_gdb("#!/bin/sh\nexec python3 -u \"" BRIDGE_FIXTURES "/gdb/esp32_gdb.py\" " +
                    scenario + " \"$@\"\n");
    }
    void TearDown() override {
        install_gdb("#!/bin/sh\nexec /usr/bin/gdb \"$@\"\n");
        RunningTarget::TearDown();
    }
};

TEST_F(BoardSession, EachShapeOfARealSessionHasAClearOutcome) {
    struct session_case {
        const char* scenario;
        std::optional<command_result> step_over;  // nothing: the generic reply
        std::string reason;  // of the failed STEP_OVER, after "GDB command \"continue\" failed: "
    };
    const std::vector<session_case> cases = {
        {"rom-stop", std::nullopt,
         "the target stopped without reaching a breakpoint: GDB gave no reason in ?? at "
         "0x40000400"},
        {"rom-breakpoint", std::nullopt,
         "the target stopped without reaching a breakpoint: breakpoint 1 hit where GDB knows no "
         "source line in ?? at 0x40000400"},
        {"panic", std::nullopt,
         "the target stopped without reaching a breakpoint: signal SIGTRAP (Trace/breakpoint "
         "trap) in app_main at main.c:42"},
        {"insert-error", std::nullopt,
         "GDB refused it: \"Command aborted.\" (Warning: Cannot insert hardware breakpoint 2. "
         "Could not insert hardware breakpoints: You may have requested too many hardware "
         "breakpoints/watchpoints.)"},
        {"insert-error-running", std::nullopt,
         "GDB refused it: \"Command aborted.\" (Warning: Cannot insert hardware breakpoint 2. "
         "Could not insert hardware breakpoints: You may have requested too many hardware "
         "breakpoints/watchpoints.)"},
        {"chatty-hit", command_result{"Breakpoint Hit", "42"}, ""},
        {"runs-on-SIGINT", std::nullopt,
         "no breakpoint stop within 1000 ms; the target was halted"},
        {"runs-on-SIGTRAP", std::nullopt,
         "no breakpoint stop within 1000 ms; the target was halted"},
    };
    set_breakpoint_poll_limit(1s);
    for (const auto& [scenario, step_over, reason] : cases) {
        SCOPED_TRACE(scenario);
        use_scenario(scenario);
        ::testing::internal::CaptureStdout();
        try {
            debug_interface gdb;
            // "monitor reset halt": OpenOCD's log lines and ^done, no stop record.
            EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
            const auto began = steady_clock::now();
            if (step_over) {
                EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), *step_over);
            } else {
                EXPECT_EQ(failure_reason(gdb, "STEP_OVER"),
                          "GDB command \"continue\" failed: " + reason);
            }
            EXPECT_LT(steady_clock::now() - began, 5s);
            // GDB answers the next action at once, whatever came before.
            const auto next = steady_clock::now();
            EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
            EXPECT_LT(steady_clock::now() - next, 2s);
        } catch (const std::exception& failure) {
            ADD_FAILURE() << failure.what();
        }
        const auto log = lines_of(::testing::internal::GetCapturedStdout());
        EXPECT_EQ(log.size(), 1U) << ::testing::PrintToString(log);
    }
}

}  // namespace
