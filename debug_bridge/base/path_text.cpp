#include "path_text.h"

namespace bridge {

std::string path_to_utf8(const std::filesystem::path& path) {
    // In the system's own form: a folder found as "C:/x" joined with "debug\main.elf" would
    // otherwise reach GDB and the user with mixed separators.
    const std::u8string text = std::filesystem::path(path).make_preferred().u8string();
    return {text.begin(), text.end()};
}

}  // namespace bridge
