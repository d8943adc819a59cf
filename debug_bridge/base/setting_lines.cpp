/*
 * Reads a file line by line, cuts each line at its first '#' and keeps what trimmed leaves, in
 * file order.
 */
#include "setting_lines.h"

#include <fstream>

namespace bridge {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> setting_lines(const std::filesystem::path& file) {
    std::vector<std::string> entries;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Without a '#', find gives npos and substr keeps the whole line; "a # b" gives "a".
        const std::string_view entry = trimmed(std::string_view(line).substr(0, line.find('#')));
        if (!entry.empty())
            entries.emplace_back(entry);
    }
    return entries;
}

}  // namespace bridge
