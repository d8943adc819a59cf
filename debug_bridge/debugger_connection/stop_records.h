#pragma once

// Reading GDB's stop records: where and why the target stopped.

#include <optional>
#include <string>
#include <vector>

#include "mi_record.h"

namespace bridge {

// The target's last stop among the records, unless a later exec-async "running" record shows
// it resumed since. Throws gdb_mi::access_error when a stop record lacks what the rules read
// (reason; for a breakpoint stop its frame and line).
struct target_stop {
    bool at_breakpoint = false;
    std::string line;         // at a breakpoint: the frame's line exactly as GDB printed it
    std::string description;  // any other stop: its reason in words, for the log

    bool operator==(const target_stop&) const = default;
};
std::optional<target_stop> last_stop(const std::vector<gdb_mi::record>& records);

}  // namespace bridge
