// The action table: which GDB command each action of the page becomes, and the status that a
// command's text gives its result.

#include "debugger_connection/debug_actions.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace bridge;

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

}  // namespace
