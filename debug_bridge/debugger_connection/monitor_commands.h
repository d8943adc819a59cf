#pragma once

// Which texts of GDB's "monitor" the debugger server may receive from a page. OpenOCD reads them
// as Jim Tcl, whose "exec" and "open" reach the computer it runs on, and which substitutes
// "[...]" inside any command; so only commands that act on the target pass, without any of
// Tcl's substitution or separator characters.

#include <string_view>

namespace bridge {

// True when the text after "monitor" acts on the target alone.
bool monitor_text_allowed(std::string_view text);

}  // namespace bridge
