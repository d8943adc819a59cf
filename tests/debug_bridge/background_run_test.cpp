// Typed commands that run the target go out as background runs; typed interrupts are known.

#include "debugger_connection/background_run.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace bridge;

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

}  // namespace
