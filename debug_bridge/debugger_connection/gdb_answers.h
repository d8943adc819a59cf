#pragma once

// What GDB's records say happened: the lines that carry GDB's and the debugger server's
// reasons, whether a breakpoint came into being, whether the server refused a monitor command.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mi_record.h"

namespace bridge {

// GDB's log lines (&) and the debugger server's lines (@) among the records, in order, each
// ended by a blank (GDB's echo of a command is no log line); empty when there are none.
std::string gdb_words(const std::vector<gdb_mi::record>& records);

// True for GDB's words for a target that is not there (any more), taken as a whole message or
// log line: a page's text can only ever be part of one (an error that quotes it), never all.
bool says_target_gone(std::string_view message);

// True when the records show GDB dropping its target: the process group's exit, or GDB's words
// for a lost connection in a log line or an error message.
bool lost_target(const std::vector<gdb_mi::record>& records);

// The msg of an ^error result, or nothing.
std::optional<std::string> error_message(const gdb_mi::record& answer);

// True when the records report a breakpoint that GDB created (=breakpoint-created, or a bkpt
// in the result).
bool created_breakpoint(const std::vector<gdb_mi::record>& records);

// The debugger server's refusal of a monitor command, as it printed it on its output (a server
// that does not know the command answers with its words and "OK", and GDB with ^done), or
// nothing.
std::optional<std::string> monitor_refusal(const std::vector<gdb_mi::record>& records);

}  // namespace bridge
