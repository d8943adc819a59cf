#pragma once

// The gate between the page's text and GDB: a command that would reach the computer rather than
// the target (run a program or a script, load code, write or name a file, use GDB's own target,
// speak the debugger server's own language) is refused. The text is read as GDB reads it: with
// abbreviations and the aliases GDB defines, '!' and '|' without a blank, an MI token in front,
// MI commands, and the commands that carry other commands, which are read in turn.

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

struct refusal {
    std::string command;  // the command as the table names it ("shell", "monitor exec")
    std::string why;      // "runs a program on this computer"
};

// Nothing when the text may go to GDB.
std::optional<refusal> check_page_command(std::string_view text);

}  // namespace bridge
