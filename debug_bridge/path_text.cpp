/*
 * Copies a path's UTF-8 form from char8_t into a plain std::string.
 */
#include "path_text.h"

namespace bridge {

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace bridge
