// Reading where the target stopped from GDB's records: the last stop counts, and a stop that is
// no breakpoint at a source line says what it was.

#include "debugger_connection/stop_records.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debugger_connection/mi_record.h"

namespace {

using namespace bridge;

// Parses each line as a record of its own and keeps their order, which last_stop needs to tell a
// later stop from an earlier one. An empty list gives an empty vector, as the case without records
// uses it.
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
// Expected value for a stop without a usable breakpoint line: the flag is false, the line is empty
// and the description says what happened. A finished step joins its reason, function, file and
// line to "end-stepping-range in tick at loop.c:5".
target_stop elsewhere(const std::string& description) {
    return target_stop{false, "", description};
}

// Runs last_stop over whole sequences of records. Three outcomes are told apart: a breakpoint at a
// known line, another stop with a description, and no stop at all, which is std::nullopt.
TEST(TargetStop, TheLastStopCountsUnlessTheTargetRanAgain) {
    struct stop_case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<target_stop> stop;
    };
    // Order decides the first cases: stops at 12 and then 30 give 30, a stop followed by *running
    // gives none, and a further stop at 40 gives 40. The same words after "=" or with text
    // trailing the frame are no stop. A frame without file and line is described by function and
    // address, and without a frame the description ends after the reason.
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
        // EXPECT instead of ASSERT lets the remaining cases run after one has failed; the trace
        // above names the failing one.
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
        // Once set, the flag stays set, so the marker line and all lines after it are kept. In the
        // raw string \n is a backslash and an n, as GDB's echo of the command spells it, not a
        // line break.
        continued = continued || line == R"(&"continue\n")";
        if (continued)
            lines.push_back(line);
    }
    // If the marker never came, nothing was collected; stopping here shows that the fixture is at
    // fault and not last_stop.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(last_stop(records_of(lines)), at_line("4"));
}

}  // namespace
