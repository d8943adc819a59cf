#pragma once

// The GDB program as this system starts it.

#include <filesystem>
#include <string>
#include <string_view>

namespace bridge {

// The operating system's name as the platform reports it ("windows", "debian", "macos", ...).
std::string operating_system_name();
// True when the name, in lower case, contains "windows".
bool is_windows_name(std::string_view os_name);
// The program GDB is started as: the path as text, with ".exe" on Windows.
std::string gdb_program(const std::filesystem::path& gdb_path, std::string_view os_name);

}  // namespace bridge
