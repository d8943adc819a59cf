/*
 * Turns the page's action words into GDB command lines and derives status texts from a command's
 * wording. translate_action tries the fixed words first, then the breakpoint prefix, and passes
 * what remains to GDB unchanged as a typed command. The functions keep no state.
 */
#include "debug_actions.h"

#include <stdexcept>

#include "command_blocks.h"

namespace bridge {

namespace {

constexpr std::string_view BREAKPOINT_PREFIX = "ADD_BREAKPOINT_";

// Copies the stretches between the finds, so "ADD_BREAKPOINT_main.c:12" becomes "main.c:12".
// `part` must not be empty, or `from` would never advance.
std::string remove_all(std::string_view text, std::string_view part) {
    std::string kept;
    std::size_t from = 0;
    for (std::size_t found; (found = text.find(part, from)) != std::string_view::npos;
         from = found + part.size()) {
        kept.append(text.substr(from, found - from));
    }
    kept.append(text.substr(from));
    return kept;
}

}  // namespace

gdb_command translate_action(const std::string& action) {
    if (action.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("debug action holds a line break");
    }
    if (action == "START" || action == "RESTART" || action == "STOP") {
        // The last value clears from_page, so the command gate does not read this fixed text.
        return {"monitor reset halt", GDB_COMMAND_TIMEOUT_SEC, action_kind::reset, false};
    }
    if (action == "STEP_OVER")
        return {"continue", GDB_COMMAND_TIMEOUT_SEC, action_kind::step_over, false};
    if (action.starts_with(BREAKPOINT_PREFIX)) {
        return {"break " + remove_all(action, BREAKPOINT_PREFIX), GDB_COMMAND_TIMEOUT_SEC,
                action_kind::add_breakpoint};
    }
    if (opens_command_block(action)) {
        throw std::invalid_argument(
            "debug action \"" + action +
            "\" opens a block of GDB command lines, which would take the following actions as its "
            "body; send such commands in a GDB script instead");
    }
    return {action, GDB_COMMAND_TIMEOUT_SEC};
}

std::string status_for_command(std::string_view command) {
    if (command == "clear")
        return "Breakpoints Cleared";
    // Tested before "reset", so "break reset_handler" counts as a breakpoint, while "monitor reset
    // halt" reaches the next test.
    if (command.find("break") != std::string_view::npos)
        return "Added breakpoint";
    if (command.find("reset") != std::string_view::npos)
        return "Target Halted";
    return "";
}

bool starts_breakpoint_poll(std::string_view command) {
    return command == "continue" || command == "info line";
}

}  // namespace bridge
