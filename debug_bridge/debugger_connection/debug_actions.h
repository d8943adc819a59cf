#pragma once

// The page's debug actions as GDB commands, and what each command's answer tells the page.

#include <string>
#include <string_view>

#include "driver_limits.h"

namespace bridge {

// What a debug action asks for, which decides how GDB's answer is read: the action words
// (START, ADD_BREAKPOINT_, STEP_OVER) by what GDB did, typed commands by their text.
enum class action_kind { typed, reset, add_breakpoint, step_over };

// One GDB command for a debug action.
struct gdb_command {
    std::string text;
    int timeout_sec = GDB_COMMAND_TIMEOUT_SEC;
    action_kind kind = action_kind::typed;
    // The page's own text (a typed command, a breakpoint's location), which the command gate
    // reads; the bridge's own commands for START and STEP_OVER pass.
    bool from_page = true;

    bool operator==(const gdb_command&) const = default;
};

// The action translation. Throws std::invalid_argument for an action that holds a line break
// (GDB would take it as two commands) or that opens a block of lines (GDB would take the
// following actions as the block's body, up to an "end").
gdb_command translate_action(const std::string& action);

// The status that a command other than "continue" and "info line" gives, by its text alone.
std::string status_for_command(std::string_view command);

// True for the commands whose answer is searched for a breakpoint stop.
bool starts_breakpoint_poll(std::string_view command);

}  // namespace bridge
