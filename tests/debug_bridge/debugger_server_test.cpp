// The GDB driver against a debugger server that is not a fixture: it starts late, goes away and
// comes back, refuses the reset, cannot reach the chip. The host's GDB stands in for the Xtensa
// GDB, gdbserver (behind the relay that answers resets as OpenOCD does) for the server, and
// Debian's OpenOCD for ESP32 without a board for a server that cannot reach the chip.

#include "debugger_connection/debugger_connection.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/paths.h"
#include "bridge_process.h"
#include "host_gdb.h"
#include "messages.h"
#include "remote_target.h"
#include "ws_client.h"

namespace {

using namespace bridge;
using namespace std::chrono_literals;
using test_support::remote_server;
using test_support::server_kind;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using clock_type = std::chrono::steady_clock;

const std::string TICK = test_support::demo_line("TICK");
const std::string NEVER = test_support::demo_line("NEVER");
const command_result HALTED{"Target Halted", 1};

// What a failed action told: the window's line (what()) and GDB's own words (reason()).
struct told_failure {
    std::string line;
    std::string reason;
    std::chrono::milliseconds took;
};

std::optional<told_failure> failure_of(const std::function<void()>& act) {
    const auto began = clock_type::now();
    try {
        act();
    } catch (const failure_with_reason& failure) {
        return told_failure{
            failure.what(), failure.reason(),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - began)};
    }
    return std::nullopt;
}

class ServerComesAndGoes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = std::filesystem::temp_directory_path() /
                  ("server-comes-and-goes-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_ / "debug");
        test_support::compile_demo_program(elf());
        install_gdb("exec /usr/bin/gdb \"$@\"");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

    static void install_gdb(const std::string& body) {
        const auto bin = folder_ / "dependencies" / "xtensa-esp-elf-gdb" / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "xtensa-esp32-elf-gdb") << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(bin / "xtensa-esp32-elf-gdb",
                                     std::filesystem::perms::owner_all);
    }

    void SetUp() override {
        set_gdb_start_delay(0ms);
        set_program_folder(folder_);
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override {
        log_ = ::testing::internal::GetCapturedStdout();
        if (HasFailure())
            std::cerr << "The bridge's log (with the failures):\n" << log_;
        set_gdb_start_delay(GDB_START_DELAY);
        set_breakpoint_poll_limit(BREAKPOINT_POLL_LIMIT);
        set_program_folder({});
        install_gdb("exec /usr/bin/gdb \"$@\"");
    }

    // The log so far; capturing goes on.
    static std::string log_so_far() {
        std::string log = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        return log;
    }

    static std::filesystem::path elf() { return folder_ / "debug" / "main.elf"; }

    static std::filesystem::path folder_;
    std::string log_;
};

std::filesystem::path ServerComesAndGoes::folder_;

const std::string NO_SERVER = "no debugger server listens on port 3333: start OpenOCD";

TEST_F(ServerComesAndGoes, NoServerIsSaidAtOnceAndAServerStartedLaterIsUsed) {
    auto began = clock_type::now();
    debug_interface gdb;
    EXPECT_LT(clock_type::now() - began, 5s) << "GDB waited for a server that is not there";
    const std::string started = log_so_far();
    EXPECT_THAT(started,
                AllOf(HasSubstr("======= GDB Started ======="), HasSubstr(NO_SERVER),
                      HasSubstr((folder_ / "dependencies/openocd-esp32/bin/openocd").string()),
                      HasSubstr("board/esp32-wrover-kit-3.3v.cfg")));

    // A breakpoint needs no target: GDB sets it in the image, and inserts it on connecting.
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + TICK),
              (command_result{"Added breakpoint", 1}));
    for (const char* action : {"START", "STEP_OVER"}) {
        SCOPED_TRACE(action);
        const auto failed = failure_of([&] { gdb.send_command_to_gdb(action); });
        ASSERT_TRUE(failed) << "succeeded without a target";
        EXPECT_THAT(failed->line, HasSubstr(std::string(action) + ": " + NO_SERVER));
        EXPECT_THAT(failed->reason, HasSubstr("Connection refused"));
        EXPECT_LT(failed->took, 2s);
    }

    // The user starts OpenOCD: the next actions connect, without a new upload.
    remote_server server(elf());
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), (command_result{"Breakpoint Hit", TICK}));
    EXPECT_THAT(server.events(), ::testing::Contains("monitor reset halt"));
}

TEST_F(ServerComesAndGoes, AServerLostDuringAWaitEndsItAndTheNextActionConnectsAgain) {
    std::optional<remote_server> server(std::in_place, elf());
    debug_interface gdb;
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + NEVER),
              (command_result{"Added breakpoint", 1}));

    auto waiting = std::async(std::launch::async, [&] {
        return failure_of([&] { gdb.send_command_to_gdb("STEP_OVER"); });
    });
    std::this_thread::sleep_for(1s);
    server->stop();  // OpenOCD closed, the board unplugged
    const auto failed = waiting.get();
    ASSERT_TRUE(failed) << "STEP_OVER succeeded";
    EXPECT_THAT(
        failed->line,
        HasSubstr("STEP_OVER: the connection to the debugger server on port 3333 was lost"));
    EXPECT_LT(failed->took, 5s) << "the wait ran on after the connection had gone";

    // Back again: START connects anew; the breakpoints the page added are still there.
    server.emplace(elf());
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + TICK),
              (command_result{"Added breakpoint", 1}));
    EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), (command_result{"Breakpoint Hit", TICK}));
}

// A server restarted while the target was halted: GDB learns of it only when it next speaks to
// the target. Each action that needs the target then connects anew by itself, once.
TEST_F(ServerComesAndGoes, AnActionAfterTheServerWasRestartedConnectsAgain) {
    struct row {
        std::string action;
        command_result expected;
    };
    const row rows[] = {
        {"START", HALTED},
        {"ADD_BREAKPOINT_loop.c:" + TICK, {"Added breakpoint", 1}},
        {"STEP_OVER", {"Breakpoint Hit", TICK}},
    };
    for (const auto& [action, expected] : rows) {
        SCOPED_TRACE(action);
        std::optional<remote_server> server(std::in_place, elf());
        debug_interface gdb;
        EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
        EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + TICK),
                  (command_result{"Added breakpoint", 1}));
        server->stop();
        server.emplace(elf());
        EXPECT_EQ(gdb.send_command_to_gdb(action), expected);
        EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), (command_result{"Breakpoint Hit", TICK}));
        gdb.kill_processes();
    }
}

// The action words are answered by what GDB and the server did, not by the command's text.
TEST_F(ServerComesAndGoes, ActionWordsSayWhatHappened) {
    struct row {
        const char* name;
        server_kind kind;
        std::string action;
        std::string line;    // in the window's line, after the action
        std::string reason;  // GDB's or the server's own words
    };
    const row rows[] = {
        {"a line without code", server_kind::accepts_reset, "ADD_BREAKPOINT_loop.c:9999",
         "GDB found no code there", "No line 9999 in file \"loop.c\"."},
        {"a file GDB does not know", server_kind::accepts_reset, "ADD_BREAKPOINT_nosuch.c:3",
         "GDB found no code there", "No source file named nosuch.c."},
        // The digits of a Windows error code, but a line number here.
        {"a line whose number looks like an error code", server_kind::accepts_reset,
         "ADD_BREAKPOINT_loop.c:10061", "GDB found no code there",
         "No line 10061 in file \"loop.c\"."},
        {"a reset refused on the server's output", server_kind::refuses_reset, "START",
         "the debugger server refused the reset", "unknown command: 'reset'"},
        {"a reset the server answers with an error", server_kind::plain_gdbserver, "RESTART",
         "the debugger server did not reset the target", "Unknown monitor command."},
    };
    for (const auto& [name, kind, action, line, reason] : rows) {
        SCOPED_TRACE(name);
        remote_server server(elf(), {}, 3333, kind);
        debug_interface gdb;
        const auto failed = failure_of([&] { gdb.send_command_to_gdb(action); });
        ASSERT_TRUE(failed) << action << " succeeded";
        EXPECT_THAT(failed->line, HasSubstr(action + ": " + line));
        EXPECT_THAT(failed->reason, HasSubstr(reason));
        EXPECT_THAT(failed->line, Not(HasSubstr("no answer")));
        // GDB and the connection are fine: the next action is answered as usual.
        EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + TICK),
                  (command_result{"Added breakpoint", 1}));
    }
}

// GDB reads the image's symbols before it answers anything; a big image on a slow disk takes
// longer than a command's limit.
TEST_F(ServerComesAndGoes, AGdbThatStartsSlowlyGetsItsSettingsAndConnects) {
    remote_server server(elf());
    install_gdb("sleep 12\nexec /usr/bin/gdb \"$@\"");
    debug_interface gdb;
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + TICK),
              (command_result{"Added breakpoint", 1}));
    EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), (command_result{"Breakpoint Hit", TICK}));
    EXPECT_THAT(log_so_far(), Not(HasSubstr("not connected")));
}

// ---------------------------------------------------------------------------------------------
// A server that hangs, answers late, or closes at once: the relay in front of gdbserver misbehaves
// as a stuck OpenOCD, a slow JTAG adapter or another program on the port does.

// The words of a typed command for the page, or its failure.
std::string words_of(debug_interface& gdb, const std::string& command) {
    try {
        return gdb.carry_out_action(command).output;
    } catch (const action_failure& failure) {
        return "failed: " + std::string(failure.what()) + "\n" + failure.output();
    }
}

// A `print` of a number is answered with that number, or fails; it never carries another
// command's words.
void expect_own_answers(debug_interface& gdb, int first) {
    for (int n = first; n < first + 3; ++n) {
        SCOPED_TRACE(n);
        const std::string words = words_of(gdb, "print " + std::to_string(n));
        EXPECT_THAT(words, HasSubstr(" = " + std::to_string(n) + "\n"));
        EXPECT_THAT(words, Not(HasSubstr("0x")));
        EXPECT_THAT(words, Not(HasSubstr("Quit")));
    }
}

TEST_F(ServerComesAndGoes, AMisbehavingServerNeverShiftsTheRepliesAndGdbStays) {
    struct row {
        const char* name;
        QStringList relay_options;
        const char* before;       // a control for the relay before GDB starts
        const char* start_words;  // START's failure, or nullptr when it succeeds
        std::chrono::seconds start_within;
        const char* after_start;  // a control for the relay once START was answered
        const char* long_command;
        const char* long_words;  // its failure, or nullptr when it succeeds
    };
    const row rows[] = {
        {"takes the connection and never answers",
         {},
         R"({"hang_until": 4e9})",
         "a program listens on port 3333 but does not answer",
         14s,
         nullptr,
         nullptr,
         nullptr},
        {"closes every connection at once",
         {"--close-after-accept"},
         nullptr,
         "the debugger server on port 3333 took the connection and closed it",
         4s,
         nullptr,
         nullptr,
         nullptr},
        {"answers every packet late",
         {"--reply-delay", "100"},
         nullptr,
         nullptr,
         30s,
         nullptr,
         "x/16xw $sp",
         nullptr},
        // Each word 3 s late (GDB reads one per packet): a line of the dump every 12 s.
        {"reads memory slower than a command's limit",
         {},
         nullptr,
         nullptr,
         10s,
         R"({"memory_delay_ms": 3000})",
         "x/3000xw $sp",
         "GDB did not finish the command within its limit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        remote_server server(elf(), {}, 3333, server_kind::accepts_reset, row.relay_options);
        if (row.before != nullptr)
            server.control(row.before);
        debug_interface gdb;
        const auto pid = gdb.gdb_command_sender->gdbmi.pid();
        const auto started = clock_type::now();
        const auto failed = failure_of([&] { gdb.send_command_to_gdb("START"); });
        EXPECT_LT(clock_type::now() - started, row.start_within);
        if (row.start_words == nullptr) {
            EXPECT_FALSE(failed) << failed->line;
        } else {
            ASSERT_TRUE(failed) << "START succeeded";
            EXPECT_THAT(failed->line, HasSubstr(std::string("START: ") + row.start_words));
        }
        if (row.after_start != nullptr)
            server.control(row.after_start);
        if (row.long_command != nullptr) {
            const std::string words = words_of(gdb, row.long_command);
            if (row.long_words == nullptr) {
                EXPECT_FALSE(words.starts_with("failed: ")) << words;
            } else {
                EXPECT_TRUE(words.starts_with("failed: ")) << words;
                EXPECT_THAT(words, HasSubstr(row.long_words))
                    << row.long_command << " took " << words.size() << " bytes";
            }
        }
        expect_own_answers(gdb, 1000);
        EXPECT_EQ(gdb.gdb_command_sender->gdbmi.pid(), pid) << "GDB was replaced";
        // The server behaves again: the next START connects, and GDB is still the same.
        server.control(R"({"hang_until": 0, "memory_delay_ms": 0, "reply_delay_ms": 0,
                           "close_after_accept": false})");
        EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
        expect_own_answers(gdb, 2000);
        EXPECT_EQ(gdb.gdb_command_sender->gdbmi.pid(), pid) << "GDB was replaced";
        gdb.kill_processes();
    }
}

// OpenOCD that hangs in a session: GDB reads no command while the run's packets go unanswered,
// the bridge interrupts it out of the wait and GDB drops the server; once OpenOCD is restarted,
// START connects with the same GDB.
TEST_F(ServerComesAndGoes, AServerThatHangsWhileTheTargetRunsEndsTheWaitAndGdbStays) {
    std::optional<remote_server> server(std::in_place, elf());
    debug_interface gdb;
    const auto pid = gdb.gdb_command_sender->gdbmi.pid();
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + NEVER),
              (command_result{"Added breakpoint", 1}));
    server->hang_for(60);
    const auto failed = failure_of([&] { gdb.send_command_to_gdb("STEP_OVER"); });
    ASSERT_TRUE(failed) << "STEP_OVER succeeded on a hung server";
    EXPECT_THAT(failed->line, HasSubstr("STEP_OVER: the debugger server on port 3333 stopped "
                                        "answering"));
    EXPECT_LT(failed->took, 20s);
    expect_own_answers(gdb, 3000);
    server->stop();
    server.emplace(elf());
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_EQ(gdb.gdb_command_sender->gdbmi.pid(), pid) << "GDB was replaced";
}

// GDB echoes every command it reads: a page's text that looks like GDB's report of a lost
// connection is no such report, and GDB stays connected (a second connect would make GDB kill
// the program under the server).
TEST_F(ServerComesAndGoes, GdbsEchoOfACommandIsNoReportOfTheTarget) {
    remote_server server(elf());
    debug_interface gdb;
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_EQ(gdb.send_command_to_gdb("print \"Remote connection closed\""),
              (command_result{"", 1}));
    EXPECT_TRUE(gdb.gdb_command_sender->gdbmi.has_target());
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    const auto events = server.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "connected"), 1) << "connected again";
    EXPECT_EQ(std::count(events.begin(), events.end(), "kill"), 0);
}

// An MI command's refusal is in its result record alone: the page that asks sees it.
TEST_F(ServerComesAndGoes, TheOutputOfARefusedMiCommandSaysWhy) {
    remote_server server(elf());
    debug_interface gdb;
    const auto outcome = gdb.carry_out_action("-data-evaluate-expression nosuch");
    EXPECT_EQ(outcome.result, (command_result{"", 1}));
    EXPECT_EQ(outcome.output, "No symbol \"nosuch\" in current context.\n");
}

// Without a server, START tries the connection once: GDB's refusal is said once.
TEST_F(ServerComesAndGoes, StartWithoutAServerConnectsOnce) {
    debug_interface gdb;
    try {
        gdb.carry_out_action("START");
        FAIL() << "START succeeded without a server";
    } catch (const action_failure& failure) {
        const std::string& words = failure.output();
        const auto first = words.find("Connection refused");
        ASSERT_NE(first, std::string::npos) << words;
        EXPECT_EQ(words.find("Connection refused", first + 1), std::string::npos) << words;
    }
}

// ---------------------------------------------------------------------------------------------
// Debian's OpenOCD for ESP32 without a board: it listens, takes GDB's connection and drops it.

bool listens(int port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

class openocd_without_board {
  public:
    openocd_without_board() {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start("openocd", {"-c", "adapter driver dummy", "-c", "transport select jtag",
                                   "-f", "target/esp32.cfg"});
        const auto deadline = clock_type::now() + 20s;
        while (clock_type::now() < deadline) {
            if (listens(3333))
                return;
            std::this_thread::sleep_for(100ms);
        }
        throw std::runtime_error("OpenOCD did not listen on 3333: " +
                                 process_.readAll().toStdString());
    }
    ~openocd_without_board() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }

  private:
    QProcess process_;
};

// OpenOCD without a chip takes GDB's connection and closes it, as one that serves another
// debugger or a program that is no debugger server does: GDB cannot tell them apart, so the
// words name each.
TEST_F(ServerComesAndGoes, OpenOcdThatCannotReachTheChipIsSaidInPlainWords) {
    if (QStandardPaths::findExecutable("openocd").isEmpty())
        GTEST_SKIP() << "no openocd here (scripts/setup installs it)";
    openocd_without_board openocd;
    debug_interface gdb;
    EXPECT_THAT(log_so_far(), HasSubstr("took the connection and closed it"));
    const auto failed = failure_of([&] { gdb.send_command_to_gdb("START"); });
    ASSERT_TRUE(failed) << "START succeeded without a chip";
    EXPECT_THAT(failed->line, HasSubstr("START: the debugger server on port 3333 took the "
                                        "connection and closed it: either it cannot reach the "
                                        "chip"));
    EXPECT_THAT(failed->line, HasSubstr("JTAG wiring"));
    EXPECT_THAT(failed->line, HasSubstr("serves another debugger"));
    EXPECT_LT(failed->took, 10s);
}

// ---------------------------------------------------------------------------------------------
// The real bridge program

std::string action(const std::string& text) {
    return R"({"type": "DEBUG_REQUEST", "action": ")" + text + R"("})";
}

std::string upload(const std::filesystem::path& elf) {
    return test_support::transfer_message(
        "main.elf", test_support::base64_encode(test_support::read_file(elf)));
}

class BridgeAndServer : public ::testing::Test {
  protected:
    void SetUp() override {
        elf_ = bridge_.folder().parent_path() / "build" / "main.elf";
        test_support::compile_demo_program(elf_);
        test_support::install_host_gdb(bridge_.folder());
    }

    test_support::bridge_process bridge_;
    std::filesystem::path elf_;
};

// Closing the bridge leaves the chip running: GDB detaches before it ends.
TEST_F(BridgeAndServer, ClosingTheBridgeDetachesFromTheTarget) {
    remote_server server(elf_);
    bridge_.start_and_wait_listening();
    test_support::ws_client page;
    ASSERT_EQ(page.request(upload(elf_)), test_support::TRANSFERRED_REPLY) << bridge_.output();
    EXPECT_EQ(page.request(action("START")), R"({"status": "Target Halted", "lineNumber": 1})");
    const auto gdb = test_support::child_pids(bridge_.pid());
    ASSERT_EQ(gdb.size(), 1u);
    EXPECT_EQ(bridge_.close(), 0);
    EXPECT_THAT(server.events(), ::testing::Contains("detach"));
    EXPECT_FALSE(test_support::process_alive(gdb[0]));
}

// An upload that meets a GDB that has ended, noticed or not, starts a new one.
TEST_F(BridgeAndServer, AnUploadAfterGdbEndedStartsANewOne) {
    remote_server server(elf_);
    bridge_.start_and_wait_listening();
    test_support::ws_client page;
    ASSERT_EQ(page.request(upload(elf_)), test_support::TRANSFERRED_REPLY) << bridge_.output();
    const auto first = test_support::child_pids(bridge_.pid());
    ASSERT_EQ(first.size(), 1u);
    ::kill(static_cast<pid_t>(first[0]), SIGKILL);
    EXPECT_EQ(page.request(upload(elf_)), test_support::TRANSFERRED_REPLY) << bridge_.output();
    const auto second = test_support::child_pids(bridge_.pid());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(page.request(action("print 1")), R"({"status": "", "lineNumber": 1})");
}

}  // namespace
