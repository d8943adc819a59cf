/*
 * Helps tests judge an action sent to the debugger driver: one function prints a result legibly,
 * the other turns an expected failure into its reason.
 */
#include "driver_checks.h"

#include <exception>

#include <gtest/gtest.h>

#include "base/failure.h"

namespace bridge {

// Stands in the namespace of command_result because GoogleTest finds PrintTo by argument-dependent
// lookup. The number 12 prints bare and the text "12" in quotes, so a mismatch of type shows.
void PrintTo(const command_result& shown, std::ostream* out) {
    *out << "{status=\"" << shown.status << "\", lineNumber=";
    if (const int* number = std::get_if<int>(&shown.lineNumber)) {
        *out << *number;
    } else {
        *out << '"' << std::get<std::string>(shown.lineNumber) << '"';
    }
    *out << '}';
}

}  // namespace bridge

namespace test_support {

std::string failure_reason(bridge::debug_interface& gdb, const std::string& action) {
    try {
        const bridge::command_result result = gdb.send_command_to_gdb(action);
        ADD_FAILURE() << action << " gave " << ::testing::PrintToString(result);
        return "no failure";
    } catch (const bridge::failure_with_reason& failure) {
        return failure.reason();
    } catch (const std::exception& failure) {
        ADD_FAILURE() << action << " failed without a reason: " << failure.what();
        return "a failure without a reason";
    }
}

}  // namespace test_support
