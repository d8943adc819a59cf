#include "payload_member_names.h"

#include <vector>

namespace bridge::payload_detail {

namespace fs = std::filesystem;

namespace {

fs::path from_utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Backslashes count as separators on every system: archives made on Windows may use them, and a
// "..\x" member must be caught as climbing out wherever the bridge runs.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            if (i > start)
                parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool is_drive(std::string_view part) {
    const auto letter = part.empty() ? '\0' : part[0];
    const bool ascii_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    return part.size() >= 2 && ascii_letter && part[1] == ':';
}

}  // namespace

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::optional<std::string> escape_reason(std::string_view name) {
    if (!name.empty() && is_separator(name.front()))
        return "is an absolute path";
    const auto parts = components(name);
    if (!parts.empty() && is_drive(parts.front()))
        return "starts with a drive letter";
    for (const auto part : parts) {
        if (part == "..")
            return "climbs out with \"..\"";
#ifdef _WIN32
        // A colon elsewhere would write an alternate data stream of another file.
        if (part.find(':') != std::string_view::npos)
            return "contains a colon";
#endif
    }
    return std::nullopt;
}

fs::path relative_path(std::string_view name) {
    fs::path path;
    for (const auto part : components(name)) {
        if (part != ".")
            path /= from_utf8(part);
    }
    return path;
}

}  // namespace bridge::payload_detail
