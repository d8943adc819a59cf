/*
 * Lets GoogleTest print MI values and records in failed comparisons, walking nested tuples and
 * lists down to their strings.
 */
#pragma once

// Readable failure messages for MI values and records in tests.

#include <ostream>

#include "debugger_connection/mi_record.h"

namespace bridge::gdb_mi {

// Calls itself for nested values. Each element is followed by a comma, the last one too, so a
// tuple with line "12" prints as {line="12",}. What is neither string nor tuple is read as a list.
inline void PrintTo(const value& shown, std::ostream* out) {
    if (shown.is_string()) {
        *out << '"' << shown.as_string() << '"';
    } else if (shown.is_tuple()) {
        *out << '{';
        for (const auto& entry : shown.as_tuple()) {
            *out << entry.name << '=';
            PrintTo(entry.value, out);
            *out << ',';
        }
        *out << '}';
    } else {
        *out << '[';
        for (const auto& item : shown.as_list()) {
            PrintTo(item, out);
            *out << ',';
        }
        *out << ']';
    }
}

inline void PrintTo(const record& shown, std::ostream* out) {
    *out << "record{kind=" << shown.kind << " class=" << shown.record_class
         << " token=" << shown.token << " payload=";
    PrintTo(shown.payload, out);
    *out << '}';
}

}  // namespace bridge::gdb_mi
