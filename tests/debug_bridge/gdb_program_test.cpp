// The GDB program's name on the system that runs the bridge.

#include "debugger_connection/gdb_program.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace bridge;

// A name counts as Windows when "windows" occurs anywhere in it, in either case: "WINDOWS 11" and
// "mswindowsx" match, while "winnt" and the empty name don't.
TEST(OperatingSystem, WindowsAddsExe) {
    const std::vector<std::pair<std::string, bool>> names = {
        {"windows", true}, {"Windows", true}, {"WINDOWS 11", true}, {"mswindowsx", true},
        {"winnt", false},  {"debian", false}, {"macos", false},     {"", false},
    };
    for (const auto& [name, windows] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_windows_name(name), windows);
        // Only the suffix differs; directory and base name must come back unchanged.
        EXPECT_EQ(
            gdb_program("/deps/bin/xtensa-esp32-elf-gdb", name),
            windows ? "/deps/bin/xtensa-esp32-elf-gdb.exe" : "/deps/bin/xtensa-esp32-elf-gdb");
    }
    // Ties the result to the real host, so this line fails on Windows.
    EXPECT_FALSE(is_windows_name(operating_system_name())) << "these tests run on Linux";
}

}  // namespace
