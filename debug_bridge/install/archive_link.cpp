/*
 * Makes a real symbolic link or, on Windows, a recursive copy of its source; failure is reported
 * only through `error`.
 */
#include "archive_link.h"

namespace bridge {

namespace fs = std::filesystem;

void place_archive_link(const fs::path& target, const fs::path& link, std::error_code& error) {
#ifdef _WIN32
    const fs::path source = link.parent_path() / target;
    if (!fs::exists(source, error)) {
        // exists() leaves the code clear for a missing source, which the caller would take for
        // success.
        if (!error)
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        return;
    }
    fs::copy(source, link, fs::copy_options::recursive, error);
#else
    fs::create_symlink(target, link, error);
#endif
}

}  // namespace bridge
