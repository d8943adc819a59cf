#pragma once

// Paths as UTF-8 text for GDB, processes and messages.

#include <filesystem>
#include <string>

namespace bridge {

// A path as UTF-8 text with the system's own separators, for GDB's command line, QProcess and
// messages. (path::string() gives the ANSI code page on Windows with MSVC: wrong, or an
// exception, for a folder outside it.)
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace bridge
