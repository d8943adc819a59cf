#pragma once

// Reading the settings files beside the program, one entry a line.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// The entries of a settings file beside the program: one a line, blanks around it removed, '#'
// starting a comment. A missing file has none.
std::vector<std::string> setting_lines(const std::filesystem::path& file);

// The text without blanks or line ends around it.
std::string_view trimmed(std::string_view text);

}  // namespace bridge
