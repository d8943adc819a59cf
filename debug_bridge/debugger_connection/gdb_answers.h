#pragma once

// What GDB's records say happened: the lines that carry GDB's and the debugger server's
// reasons, whether a breakpoint came into being, whether the server refused a monitor command.

#include <optional>
#include <string>
#include <vector>

#include "mi_record.h"

namespace bridge {

// GDB's log lines (&) and the debugger server's lines (@) among the records, in order, each
// ended by a blank, without GDB's echo of `command`; empty when there are none.
std::string gdb_words(const std::vector<gdb_mi::record>& records, const std::string& command);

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
