// The GDB driver: its rules as tables of cases, then the debug interface in this process against
// the host's GDB (standing in for the Xtensa GDB) and gdbserver on port 3333 (standing in for
// the on-chip debugger server).

#include "debugger_connection/debugger_connection.h"

#include "debugger_connection/background_run.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/log_text.h"
#include "base/paths.h"
#include "bridge_process.h"
#include "host_gdb.h"
#include "messages.h"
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
    using kind = action_kind;
    // The bridge's own commands (not from the page: the command gate passes them), and the
    // page's text; the action words are answered by what GDB did, the rest by the text.
    const std::vector<std::pair<std::string, gdb_command>> cases = {
        {"START", {"monitor reset halt", 10, kind::reset, false}},
        {"RESTART", {"monitor reset halt", 10, kind::reset, false}},
        {"STOP", {"monitor reset halt", 10, kind::reset, false}},
        {"STEP_OVER", {"continue", 10, kind::step_over, false}},
        {"ADD_BREAKPOINT_main.c:42", {"break main.c:42", 10, kind::add_breakpoint, true}},
        {"ADD_BREAKPOINT_", {"break ", 10, kind::add_breakpoint, true}},
        {"ADD_BREAKPOINT_ADD_BREAKPOINT_x.c:1", {"break x.c:1", 10, kind::add_breakpoint, true}},
        {"ADD_BREAKPOINT_a ADD_BREAKPOINT_b", {"break a b", 10, kind::add_breakpoint, true}},
        // Every other text goes to GDB unchanged: the rows match whole words, case-sensitively.
        {"start", {"start", 10, kind::typed, true}},
        {"Stop", {"Stop", 10, kind::typed, true}},
        {"START ", {"START ", 10, kind::typed, true}},
        {"STEP_OVER2", {"STEP_OVER2", 10, kind::typed, true}},
        {"x ADD_BREAKPOINT_main.c:1", {"x ADD_BREAKPOINT_main.c:1", 10, kind::typed, true}},
        {"add_breakpoint_main.c:1", {"add_breakpoint_main.c:1", 10, kind::typed, true}},
        {"info registers", {"info registers", 10, kind::typed, true}},
        {"monitor reset halt", {"monitor reset halt", 10, kind::typed, true}},
        {"continue", {"continue", 10, kind::typed, true}},
        {"", {"", 10, kind::typed, true}},
    };
    for (const auto& [action, command] : cases) {
        SCOPED_TRACE(action);
        EXPECT_EQ(translate_action(action), command);
    }
}

TEST(ActionTranslation, RefusesALineBreak) {
    for (const char* action :
         {"ADD_BREAKPOINT_main.c:5\ninfo registers", "STEP_OVER\n", "\rclear", "info\r\nline"}) {
        SCOPED_TRACE(action);
        EXPECT_THROW(translate_action(action), std::invalid_argument);
    }
}

TEST(ActionTranslation, RefusesCommandsThatOpenABlockOfLines) {
    // Every spelling that GDB takes for a block opener, and the forms that open none.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"commands", true},
        {"commands 2", true},
        {"comm", true},
        {"comman 1-3", true},
        {"  commands", true},
        {"define foo", true},
        {"def foo", true},
        {"document foo", true},
        {"doc foo", true},
        {"while 1", true},
        {"whi x < 3", true},
        {"if 1", true},
        {"if(1)", true},
        {"actions 3", true},
        {"ac", true},
        {"python", true},
        {"py", true},
        {"python  ", true},
        {"pi", true},
        {"python-interactive", true},
        {"guile", true},
        {"gr", true},
        {"guile-repl", true},
        {"compile", true},
        {"compile code", true},
        {"compile co", true},
        {"expression", true},
        {"with print pretty -- commands 1", true},
        {"w print pretty -- if 1", true},
        {"interpreter-exec console \"define foo\"", true},
        {"interp mi \"-interpreter-exec console commands\"", true},
        {"-interpreter-exec console \"while 1\"", true},
        // Commands that run another command for each thread or frame.
        {"thread apply all if 1", true},
        {"thread apply 1 commands", true},
        {"thread apply all -q -c if 1", true},
        {"thread apply 1-3 -- while 1", true},
        {"t a all if 1", true},
        {"frame apply all if 1", true},
        {"frame apply level 0-2 -s commands", true},
        {"f a 2 if 1", true},
        {"taas if 1", true},
        {"faas if 1", true},
        {"tfaas if 1", true},
        {"tfaas thread apply all if 1", true},
        {"with print pretty -- thread apply all if 1", true},
        // One-line forms and other commands.
        {"python print(1)", false},
        {"py print(1)", false},
        {"pi 1 + 1", false},
        {"guile (display 1)", false},
        {"compile code x = 1;", false},
        {"compile print x", false},
        {"compile file f.c", false},
        {"com", false},  // ambiguous: commands, compare-sections, compile, complete
        {"co", false},
        {"de", false},  // delete
        {"do", false},  // down
        {"i r", false},
        {"info line", false},
        {"wh", false},  // winheight
        {"where", false},
        {"whatis x", false},
        {"c", false},
        {"continue", false},
        {"commandsx", false},
        {"COMMANDS", false},  // GDB's command names are case-sensitive
        {"ifx 1", false},
        {"print if", false},
        {"echo commands\\n", false},
        {"with print pretty -- print 1", false},
        {"interpreter-exec console \"print 1\"", false},
        {"-break-commands 1 \"print 1\"", false},
        {"-interpreter-exec console \"print 1\"", false},
        {"thread apply all bt", false},
        {"thread apply all -q print x", false},
        {"frame apply all info locals", false},
        {"taas bt", false},
        {"thread name worker", false},
        {"thread 2", false},
        {"frame 1", false},
        {"tfaas p $pc", false},
        {"", false},
    };
    for (const auto& [command, opens] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(opens_command_block(command), opens);
        if (opens) {
            EXPECT_THROW(translate_action(command), std::invalid_argument);
        } else {
            EXPECT_EQ(translate_action(command), (gdb_command{command, 10}));
        }
    }
}

// A run in the foreground would leave GDB reading nothing, not even the interrupt, until the
// target stops; so every command that resumes the target goes out as a background run.
TEST(BackgroundRun, CommandsThatResumeTheTargetGoOutWithAnAmpersand) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"continue", "continue &"},
        {"c", "c &"},
        {"  c 3", "  c 3 &"},
        {"cont", "cont &"},
        {"fg", "fg &"},
        {"c&", "c&"},
        {"continue &  ", "continue &"},
        {"next", "next &"},
        {"n", "n &"},
        {"ni", "ni &"},
        {"step", "step &"},
        {"s", "s &"},
        {"si", "si &"},
        {"finish", "finish &"},
        {"fin", "fin &"},
        {"until 42", "until 42 &"},
        {"u", "u &"},
        {"advance main.c:7", "advance main.c:7 &"},
        {"jump 12", "jump 12 &"},
        {"signal SIGINT", "signal SIGINT &"},
        {"run", "run &"},
        {"r", "r &"},
        {"start", "start &"},
        {"rc", "rc &"},
        // Not runs: left as they are.
        {"call f()", "call f()"},
        {"co", "co"},
        {"ne", "ne"},
        {"set var c = 1", "set var c = 1"},
        {"print continue", "print continue"},
        {"-exec-continue", "-exec-continue"},
        {"interrupt", "interrupt"},
        {"", ""},
        {"monitor reset halt", "monitor reset halt"},
        {"info line", "info line"},
        {"clear", "clear"},
    };
    for (const auto& [typed, written] : cases) {
        EXPECT_EQ(in_background(typed), written) << typed;
    }
}

TEST(BackgroundRun, TypedInterruptsAreKnown) {
    for (const char* command :
         {"interrupt", "interr", " interrupt -a", "-exec-interrupt", "-exec-interrupt --all"}) {
        EXPECT_TRUE(interrupts_target(command)) << command;
    }
    for (const char* command : {"inte", "interpreter-exec mi \"-exec-interrupt\"", "-exec-int",
                                "print interrupt", "info line"}) {
        EXPECT_FALSE(interrupts_target(command)) << command;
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

target_stop at_line(const std::string& line) {
    return target_stop{true, line, ""};
}
target_stop elsewhere(const std::string& description) {
    return target_stop{false, "", description};
}

TEST(TargetStop, TheLastStopCountsUnlessTheTargetRanAgain) {
    struct stop_case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<target_stop> stop;
    };
    const std::vector<stop_case> cases = {
        {"one stop", {"^running", "(gdb) ", STOP_AT_12, "(gdb) "}, at_line("12")},
        {"the later of two",
         {STOP_AT_12, R"(*stopped,reason="breakpoint-hit",frame={line="30"})"},
         at_line("30")},
        {"line kept as text",
         {R"(*stopped,reason="breakpoint-hit",frame={line="007"})"},
         at_line("007")},
        {"no records", {}, std::nullopt},
        {"running only", {"^running", R"(*running,thread-id="all")", "(gdb) "}, std::nullopt},
        // A stop from before "continue" resumed the target is no answer to it.
        {"a stop that the target ran on from",
         {STOP_AT_12, "(gdb) ", "7^running", R"(*running,thread-id="all")", "(gdb) "},
         std::nullopt},
        {"a stop after running again",
         {STOP_AT_12, R"(*running,thread-id="all")",
          R"(*stopped,reason="breakpoint-hit",frame={line="40"})"},
         at_line("40")},
        {"a finished step",
         {R"(*stopped,reason="end-stepping-range",frame={func="tick",file="loop.c",line="5"})"},
         elsewhere("end-stepping-range in tick at loop.c:5")},
        {"a crash",
         {R"(*stopped,reason="signal-received",signal-name="SIGSEGV",signal-meaning="Segmentation fault",frame={addr="0x1",func="crash",args=[],file="trigger.c",line="10"})"},
         elsewhere("signal SIGSEGV (Segmentation fault) in crash at trigger.c:10")},
        {"a signal without a frame",
         {R"(*stopped,reason="signal-received",signal-name="SIGTRAP")"},
         elsewhere("signal SIGTRAP")},
        {"the program exited",
         {R"(*stopped,reason="exited",exit-code="03")"},
         elsewhere("the program exited with code 03")},
        {"the program ended",
         {R"(*stopped,reason="exited-normally")"},
         elsewhere("the program exited normally")},
        {"the program killed",
         {R"(*stopped,reason="exited-signalled",signal-name="SIGKILL",signal-meaning="Killed")"},
         elsewhere("the program was ended by signal SIGKILL (Killed)")},
        {"a breakpoint after another stop",
         {R"(*stopped,reason="signal-received",signal-name="SIGTRAP")", STOP_AT_12},
         at_line("12")},
        {"a notify-async record with the same words",
         {R"(=stopped,reason="breakpoint-hit",frame={line="9"})"},
         std::nullopt},
        {"the stop text inside the program's own output",
         {R"(*stopped,reason="breakpoint-hit",frame={line="9"} and more)"},
         std::nullopt},
        {"an error answer", {R"(^error,msg="The program is not being run.")"}, std::nullopt},
        // What a board shows: stops without a reason, code in ROM without file or line.
        {"a stop without a reason, in ROM",
         {R"(*stopped,frame={addr="0x40000400",func="??",args=[]},thread-id="1")"},
         elsewhere("GDB gave no reason in ?? at 0x40000400")},
        {"a stop without anything", {"*stopped"}, elsewhere("GDB gave no reason")},
        {"a breakpoint in ROM",
         {R"(*stopped,reason="breakpoint-hit",bkptno="2",frame={addr="0x40000400",func="??"})"},
         elsewhere("breakpoint 2 hit where GDB knows no source line in ?? at 0x40000400")},
        {"a breakpoint without a frame",
         {R"(*stopped,reason="breakpoint-hit",bkptno="1")"},
         elsewhere("breakpoint 1 hit where GDB knows no source line")},
    };
    for (const auto& [name, lines, stop] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(last_stop(records_of(lines)), stop);
    }
}

TEST(TargetStop, AStopOfAnotherShapeFails) {
    for (const char* line : {
             R"(*stopped,reason={a="b"},frame={line="3"})",               // reason not text
             R"(*stopped,reason="breakpoint-hit",frame={line={x="1"}})",  // line not text
         }) {
        SCOPED_TRACE(line);
        EXPECT_THROW(last_stop(records_of({STOP_AT_12, line})), gdb_mi::access_error);
    }
}

TEST(TargetStop, RealGdbOutputOfTwoContinues) {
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
    EXPECT_EQ(last_stop(records_of(lines)), at_line("4"));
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

// The driver as the message boundary uses it, as far as the log goes: a failed action's reason
// is logged where the failure happened, then the failure goes on. So these tests read one log,
// in order, as the bridge writes it.
class logging_driver : public debug_interface {
  public:
    command_result send_command_to_gdb(const std::string& action) {
        try {
            return debug_interface::send_command_to_gdb(action);
        } catch (const failure_with_reason& failure) {
            std::cout << log_text(failure.reason()) << std::endl;
            throw;
        }
    }
};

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
    logging_driver gdb;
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
    logging_driver gdb;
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
    logging_driver gdb;
    ASSERT_EQ(::kill(static_cast<pid_t>(gdb.gdb_command_sender->gdbmi.pid()), SIGKILL), 0);
    for (const char* action : {"info registers", "STEP_OVER", "START", "echo \x1b[2J\tError:"}) {
        EXPECT_THROW(gdb.send_command_to_gdb(action), std::runtime_error) << action;
    }
    const auto log = lines_of(::testing::internal::GetCapturedStdout());
    // One line per failed exchange, the page's control characters escaped.
    ASSERT_EQ(log.size(), 5U) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], "======= GDB Started =======");
    for (std::size_t i = 1; i < log.size(); ++i)
        EXPECT_THAT(log[i], HasSubstr("not running"));
    EXPECT_THAT(log[4], HasSubstr("\"echo \\x1b[2J\\tError:\" failed"));
}

TEST_F(GdbDriver, KillProcessesFromAnotherThreadEndsAPoll) {
    remote_server server(elf());
    ::testing::internal::CaptureStdout();
    std::promise<logging_driver*> polling;
    auto server_thread = std::async(std::launch::async, [&]() -> std::string {
        // Like the bridge's server thread: it owns GDB and blocks in the poll.
        std::unique_ptr<logging_driver> gdb;
        try {
            gdb = std::make_unique<logging_driver>();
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
    logging_driver* gdb = polling.get_future().get();
    ASSERT_NE(gdb, nullptr) << server_thread.get();
    std::this_thread::sleep_for(300ms);  // well inside the poll by then
    gdb->kill_processes();
    const std::string ended = server_thread.get();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(ended, HasSubstr("STEP_OVER")) << log;
    // GDB's end, not the 10-second limit, ended the poll.
    EXPECT_THAT(log, HasSubstr("GDB is not running"));
}

TEST_F(GdbDriver, WithoutARemoteServerTheSetUpFinishesAndStepOverIsRefused) {
    ::testing::internal::CaptureStdout();
    try {
        // Nothing listens on 3333: GDB says so at once, and the actions that need the target
        // fail at once; a breakpoint needs none.
        logging_driver gdb;
        EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_loop.c:" + TICK),
                  (command_result{"Added breakpoint", 1}));
        EXPECT_THROW(gdb.send_command_to_gdb("STEP_OVER"), std::runtime_error);
        EXPECT_THROW(gdb.send_command_to_gdb("STOP"), std::runtime_error);
    } catch (const std::exception& failure) {
        ADD_FAILURE() << failure.what();
    }
    const auto log = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(log.size(), 4U) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], "======= GDB Started =======");
    EXPECT_THAT(log[1], HasSubstr("GDB is not connected to the board yet: no debugger server "
                                  "listens on port 3333"));
    EXPECT_THAT(log[2], HasSubstr("GDB command \"continue\" failed: no debugger server listens "
                                  "on port 3333"));
    EXPECT_THAT(log[3], HasSubstr("GDB command \"monitor reset halt\" failed: no debugger server "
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
    logging_driver gdb;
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
    logging_driver gdb;
    const std::int64_t gdb_pid = gdb.gdb_command_sender->gdbmi.pid();
    EXPECT_EQ(gdb.send_command_to_gdb("c"), (command_result{"", 1}));
    const auto began = steady_clock::now();
    EXPECT_THROW(gdb.send_command_to_gdb("STEP_OVER"), std::runtime_error);
    EXPECT_GE(steady_clock::now() - began, 2s) << "the bound";
    const auto next = steady_clock::now();
    EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
    EXPECT_LT(steady_clock::now() - next, 5s);
    EXPECT_EQ(gdb.gdb_command_sender->gdbmi.pid(), gdb_pid) << "a healthy GDB is never ended";
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("GDB command \"continue\" failed: no breakpoint stop within 2000 ms; "
                          "the target was halted"));
}

TEST_F(RunningTarget, AProgramThatExitsEndsThePollAtOnce) {
    press();  // the program exits as soon as it runs
    remote_server server(elf(), {trigger_argument(), "exit"});
    ::testing::internal::CaptureStdout();
    logging_driver gdb;
    set_breakpoint_poll_limit(BREAKPOINT_POLL_LIMIT);
    EXPECT_EQ(gdb.send_command_to_gdb("ADD_BREAKPOINT_trigger.c:" + TRIGGERED),
              (command_result{"Added breakpoint", 1}));
    const auto began = steady_clock::now();
    EXPECT_THROW(gdb.send_command_to_gdb("STEP_OVER"), std::runtime_error);
    EXPECT_LT(steady_clock::now() - began, 15s) << "ended by the exit, not by the bound";
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("GDB command \"continue\" failed: the target stopped without reaching a "
                          "breakpoint: the program exited with code 03"));
}

// A GDB that answers nothing at all to a command within its limit is stuck: ended, and started
// again by the next upload. Two ways to get stuck: a run that GDB holds in the foreground (it then
// reads no interrupt), and a command that never ends with the target halted ("eval" of a
// "while 1").
TEST_F(RunningTarget, AGdbThatAnswersNothingIsEndedAndStartedAgainOnRequest) {
    struct stuck_case {
        const char* action;
        const char* logged;
    };
    const stuck_case cases[] = {
        {"STEP_OVER",
         "GDB command \"continue\" failed: GDB printed nothing within 10000 ms after "
         "\"-exec-interrupt\"; GDB answered nothing and was ended; the next upload starts a new "
         "GDB"},
        {"echo hang",
         "GDB command \"echo hang\" failed: GDB printed nothing within 10000 ms after \"echo "
         "hang\"; GDB answered nothing and was ended; the next upload starts a new GDB"},
    };
    // Takes "continue" and runs the target, then reads nothing more; "echo hang" it never
    // answers.
    install_gdb("#!/bin/sh\nwhile IFS= read -r line; do " + SPLIT_TOKEN + R"(
  case "$command" in
    target*) printf '=thread-group-started,id="i1",pid="1"\n' ;;
    continue*) printf '%s^running\n*running,thread-id="all"\n(gdb) \n' "$token"; exec sleep 1000 ;;
    'echo hang') exec sleep 1000 ;;
  esac
  printf '%s^done\n(gdb) \n' "$token"
done
)");
    set_breakpoint_poll_limit(500ms);
    for (const auto& [action, logged] : cases) {
        SCOPED_TRACE(action);
        ::testing::internal::CaptureStdout();
        try {
            logging_driver gdb;
            const std::int64_t first = gdb.gdb_command_sender->gdbmi.pid();
            EXPECT_THROW(gdb.send_command_to_gdb(action), std::runtime_error);
            EXPECT_TRUE(ends_within(first, 5s)) << "the stuck GDB still runs";
            // Until a new GDB starts, every action fails at once, saying what to do.
            const auto began = steady_clock::now();
            EXPECT_THROW(gdb.send_command_to_gdb("print 1"), std::runtime_error);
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
        const auto log = lines_of(::testing::internal::GetCapturedStdout());
        EXPECT_THAT(log, ::testing::ElementsAre(
                             "======= GDB Started =======", logged,
                             "GDB command \"print 1\" failed: GDB was ended after it stopped "
                             "answering; upload the program again to start a new GDB",
                             "======= GDB Started ======="));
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
        logging_driver gdb;
        const std::int64_t launcher = gdb.gdb_command_sender->gdbmi.pid();
        const auto children = test_support::child_pids(launcher);
        ASSERT_EQ(children.size(), 1U) << "the launcher runs GDB";
        EXPECT_THROW(gdb.send_command_to_gdb("STEP_OVER"), std::runtime_error);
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
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("no breakpoint stop within 2000 ms; the target was halted"));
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
        std::string logged;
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
    for (const auto& [scenario, step_over, logged] : cases) {
        SCOPED_TRACE(scenario);
        use_scenario(scenario);
        ::testing::internal::CaptureStdout();
        try {
            logging_driver gdb;
            // "monitor reset halt": OpenOCD's log lines and ^done, no stop record.
            EXPECT_EQ(gdb.send_command_to_gdb("START"), HALTED);
            const auto began = steady_clock::now();
            if (step_over) {
                EXPECT_EQ(gdb.send_command_to_gdb("STEP_OVER"), *step_over);
            } else {
                EXPECT_THROW(gdb.send_command_to_gdb("STEP_OVER"), std::runtime_error);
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
        if (logged.empty()) {
            EXPECT_EQ(log.size(), 1U) << ::testing::PrintToString(log);
        } else {
            ASSERT_EQ(log.size(), 2U) << ::testing::PrintToString(log);
            EXPECT_EQ(log[1], "GDB command \"continue\" failed: " + logged);
        }
    }
}

}  // namespace
