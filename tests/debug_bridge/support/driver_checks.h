#pragma once

// What tests of the GDB driver read of an action: its result, printed readably, and the reason
// that a failed action carries.

#include <ostream>
#include <string>

#include "debugger_connection/debugger_connection.h"

namespace bridge {

void PrintTo(const command_result& shown, std::ostream* out);

}  // namespace bridge

namespace test_support {

// Runs `action`, which must fail with a failure_with_reason, and returns the failure's reason()
// (the line the message boundary logs). Any other outcome is a test failure, and the result then
// says what came instead.
std::string failure_reason(bridge::debug_interface& gdb, const std::string& action);

}  // namespace test_support
