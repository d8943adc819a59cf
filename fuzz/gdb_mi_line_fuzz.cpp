// The GDB/MI line parser on any line: it never throws and never gives the stop record's kind and
// class to a line that is not an exec-async record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "debugger_connection/mi_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto record = bridge::gdb_mi::parse_record(line);
    if (record.kind == bridge::gdb_mi::KIND_EXEC_ASYNC &&
        line.substr(record.token.size(), 1) != "*") {
        std::abort();
    }
    if (record.kind == bridge::gdb_mi::KIND_OUTPUT &&
        (!record.payload.is_string() || record.payload.as_string() != line)) {
        std::abort();  // a line that is not MI must come back as it was
    }
    return 0;
}
