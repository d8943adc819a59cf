#pragma once

// Outside text made safe to stand inside one log line.

#include <string>
#include <string_view>

namespace bridge {

// Text from the page or from GDB made safe for one log line: line breaks, tabs and every other
// control character are written as escapes ("\n", "\r", "\t", "\x1b"), and the backslash as
// "\\", so a file name can never start a log line of its own.
std::string log_text(std::string_view text);

}  // namespace bridge
