// The GDB driver: its rules as tables of cases, then the debug interface in this process against
// the host's GDB (standing in for the Xtensa GDB) and gdbserver on port 3333 (standing in for
// the on-chip debugger server).

#include "debugger_connection.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "paths.h"
#include "remote_target.h"

namespace bridge {
void PrintTo(const command_result& shown, std::ostream* out);
void PrintTo(const command_result& shown, std::ostream* out) {
    *out << "{status=\"" << shown.status << "\", lineNumber=";
    if (const int* number = std::get_if<int>(&shown.lineNumber)) {
        *out << *number;
    } else {
        *out << '"' << std::get<std::string>(shown.lineNumber) << '"';
    }
    *out << '}';
}
}  // namespace bridge

namespace {

using namespace bridge;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------------------------
// Rules

TEST(ActionTranslation, PicksTheGdbCommand) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"START", "monitor reset halt"},
        {"RESTART", "monitor reset halt"},
        {"STOP", "monitor reset halt"},
        {"STEP_OVER", "continue"},
        {"ADD_BREAKPOINT_main.c:42", "break main.c:42"},
        {"ADD_BREAKPOINT_", "break "},
        {"ADD_BREAKPOINT_ADD_BREAKPOINT_x.c:1", "break x.c:1"},
        {"ADD_BREAKPOINT_a ADD_BREAKPOINT_b", "break a b"},
        // Every other text goes to GDB unchanged: the rows match whole words, case-sensitively.
        {"start", "start"},
        {"Stop", "Stop"},
        {"START ", "START "},
        {"STEP_OVER2", "STEP_OVER2"},
        {"x ADD_BREAKPOINT_main.c:1", "x ADD_BREAKPOINT_main.c:1"},
        {"add_breakpoint_main.c:1", "add_breakpoint_main.c:1"},
        {"info registers", "info registers"},
        {"continue", "continue"},
        {"", ""},
    };
    for (const auto& [action, command] : cases) {
        SCOPED_TRACE(action);
        EXPECT_EQ(translate_action(action), (gdb_command{command, 10}));
    }
}

TEST(ActionTranslation, RefusesALineBreak) {
    for (const char* action :
         {"ADD_BREAKPOINT_main.c:5\ninfo registers", "STEP_OVER\n", "\rclear", "info\r\nline"}) {
        SCOPED_TRACE(action);
        EXPECT_THROW(translate_action(action), std::invalid_argument);
    }
}

TEST(StatusRules, DependOnTheCommandTextAlone) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"clear", "Breakpoints Cleared"},
        {"clear main.c:5", ""},
        {"clear break", "Added breakpoint"},
        {"Clear", ""},
        {"break main.c:5", "Added breakpoint"},
        {"break ", "Added breakpoint"},
        {"tbreak main", "Added breakpoint"},
        {"delete breakpoints", "Added breakpoint"},
        {"BREAK main", ""},
        {"monitor reset halt", "Target Halted"},
        {"resetting", "Target Halted"},
        {"reset then break", "Added breakpoint"},
        {"info registers", ""},
        {"start", ""},
        {"", ""},
    };
    for (const auto& [command, status] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(status_for_command(command), status);
    }
}

TEST(StatusRules, OnlyContinueAndInfoLineAreSearchedForAStop) {
    EXPECT_TRUE(starts_breakpoint_poll("continue"));
    EXPECT_TRUE(starts_breakpoint_poll("info line"));
    for (const char* other : {"continue ", "c", "info line 5", "Continue", "info  line", ""}) {
        EXPECT_FALSE(starts_breakpoint_poll(other)) << other;
    }
}

std::vector<gdb_mi::record> records_of(const std::vector<std::string>& lines) {
    std::vector<gdb_mi::record> records;
    for (const auto& line : lines)
        records.push_back(gdb_mi::parse_record(line));
    return records;
}

const std::string STOP_AT_12 =
    R"(*stopped,reason="breakpoint-hit",bkptno="1",frame={func="tick",file="loop.c",line="12"})";

TEST(BreakpointStop, TheLastBreakpointStopGivesTheLineAsText) {
    struct stop_case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<std::string> line;
    };
    const std::vector<stop_case> cases = {
        {"one stop", {"^running", "(gdb) ", STOP_AT_12, "(gdb) "}, "12"},
        {"the later of two",
         {STOP_AT_12, R"(*stopped,reason="breakpoint-hit",frame={line="30"})"},
         "30"},
        {"line kept as text", {R"(*stopped,reason="breakpoint-hit",frame={line="007"})"}, "007"},
        {"no records", {}, std::nullopt},
        {"running only", {"^running", R"(*running,thread-id="all")", "(gdb) "}, std::nullopt},
        {"a finished step",
         {R"(*stopped,reason="end-stepping-range",frame={line="5"})"},
         std::nullopt},
        {"a signal without a frame", {R"(*stopped,reason="signal-received")"}, std::nullopt},
        {"a notify-async record with the same words",
         {R"(=stopped,reason="breakpoint-hit",frame={line="9"})"},
         std::nullopt},
        {"the stop text inside the program's own output",
         {R"(*stopped,reason="breakpoint-hit",frame={line="9"} and more)"},
         std::nullopt},
        {"an error answer", {R"(^error,msg="The program is not being run.")"}, std::nullopt},
    };
    for (const auto& [name, lines, line] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(last_breakpoint_line(records_of(lines)), line);
    }
}

TEST(BreakpointStop, AStopWithoutWhatTheRuleReadsFails) {
    for (const char* line : {
             R"(*stopped,frame={line="3"})",                          // no reason
             R"(*stopped)",                                           // no payload entries
             R"(*stopped,reason="breakpoint-hit")",                   // no frame
             R"(*stopped,reason="breakpoint-hit",frame={func="f"})",  // code without lines
             R"(*stopped,reason="breakpoint-hit",frame=["x"])",       // frame of another shape
             R"(*stopped,reason={a="b"},frame={line="3"})",           // reason of another shape
         }) {
        SCOPED_TRACE(line);
        EXPECT_THROW(last_breakpoint_line(records_of({STOP_AT_12, line})), gdb_mi::access_error);
    }
}

TEST(BreakpointStop, RealGdbOutputOfTwoContinues) {
    std::vector<std::string> lines;
    std::ifstream file(std::filesystem::path(BRIDGE_FIXTURES) / "gdb" / "gdbserver_session.txt");
    // From the first "continue" on; the stop that connecting causes has no reason and comes
    // in the answer to the connect command, which is never searched.
    bool continued = false;
    for (std::string line; std::getline(file, line);) {
        continued = continued || line == R"(&"continue\n")";
        if (continued)
            lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(last_breakpoint_line(records_of(lines)), "4");
}

TEST(OperatingSystem, WindowsAddsExe) {
    const std::vector<std::pair<std::string, bool>> names = {
        {"windows", true}, {"Windows", true}, {"WINDOWS 11", true}, {"mswindowsx", true},
        {"winnt", false},  {"debian", false}, {"macos", false},     {"", false},
    };
    for (const auto& [name, windows] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_windows_name(name), windows);
        EXPECT_EQ(
            gdb_program("/deps/bin/xtensa-esp32-elf-gdb", name),
            windows ? "/deps/bin/xtensa-esp32-elf-gdb.exe" : "/deps/bin/xtensa-esp32-elf-gdb");
    }
    EXPECT_FALSE(is_windows_name(operating_system_name())) << "these tests run on Linux";
}

TEST(StartDelay, TheShippedProgramWaitsFiveSeconds) {
    EXPECT_EQ(gdb_start_delay(), 5000ms);
    EXPECT_EQ(breakpoint_poll_limit(), BREAKPOINT_POLL_LIMIT);
}

// ---------------------------------------------------------------------------------------------
// Against the host's GDB and gdbserver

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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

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
    // gdbserver knows no "monitor reset halt": GDB answers with an error, the status stays.
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_EQ(gdb.send_command_to_gdb("RESTART"), HALTED);
    EXPECT_EQ(gdb.send_command_to_gdb("STOP"), HALTED);
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_nosuchfile.c:1"),
              (command_result{"Added breakpoint", 1}));
    EXPECT_EQ(gdb.send_command_to_gdb("info registers"), (command_result{"", 1}));
    EXPECT_EQ(gdb.send_command_to_gdb("nosuchcommand"), (command_result{"", 1}));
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
    for (const char* action : {"info registers", "STEP_OVER", "START"}) {
        EXPECT_THROW(gdb.send_command_to_gdb(action), std::runtime_error) << action;
    }
    const auto log = lines_of(::testing::internal::GetCapturedStdout());
    // One line per failed exchange.
    ASSERT_EQ(log.size(), 4U);
    EXPECT_EQ(log[0], "======= GDB Started =======");
    for (std::size_t i = 1; i < log.size(); ++i)
        EXPECT_THAT(log[i], HasSubstr("not running"));
}

TEST_F(GdbDriver, KillProcessesFromAnotherThreadEndsAPoll) {
    remote_server server(elf());
    ::testing::internal::CaptureStdout();
    std::promise<debug_interface*> polling;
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
        } catch (const std::runtime_error& failure) {
            return failure.what();
        }
    });
    debug_interface* gdb = polling.get_future().get();
    ASSERT_NE(gdb, nullptr) << server_thread.get();
    std::this_thread::sleep_for(300ms);  // well inside the poll by then
    gdb->kill_processes();
    EXPECT_THAT(server_thread.get(), HasSubstr("continue"));
    // GDB's end, not the 10-second limit, ended the poll.
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("GDB is not running"));
}

TEST_F(GdbDriver, WithoutARemoteServerTheSetUpFinishesAndStepOverFailsAtTheBound) {
    set_breakpoint_poll_limit(1s);
    ::testing::internal::CaptureStdout();
    try {
        // GDB tries to connect for about 13 s; the first set-up command gives up waiting after
        // 10 s with GDB's echo of it, and the next one collects the late answer.
        debug_interface gdb;
        EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + TICK),
                  (command_result{"Added breakpoint", 1}));
        EXPECT_THROW(gdb.send_command_to_gdb("STEP_OVER"), std::runtime_error);
        EXPECT_EQ(gdb.send_command_to_gdb("STOP"), HALTED);
    } catch (const std::exception& failure) {
        ADD_FAILURE() << failure.what();
    }
    set_breakpoint_poll_limit(BREAKPOINT_POLL_LIMIT);
    const auto log = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0], "======= GDB Started =======");
    EXPECT_THAT(log[1], HasSubstr("no breakpoint stop within"));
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
