/*
 * Builds the program text GDB is started with from a path and an operating system name, so a
 * caller can ask for any system's form.
 */
#include "gdb_program.h"

#include <algorithm>
#include <cctype>

#include <QString>
#include <QSysInfo>

#include "base/path_text.h"

namespace bridge {

std::string operating_system_name() {
    return QSysInfo::productType().toStdString();
}

bool is_windows_name(std::string_view os_name) {
    std::string lower(os_name);
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("windows") != std::string::npos;
}

std::string gdb_program(const std::filesystem::path& gdb_path, std::string_view os_name) {
    std::string program = path_to_utf8(gdb_path);
    if (is_windows_name(os_name))
        program += ".exe";
    return program;
}

}  // namespace bridge
