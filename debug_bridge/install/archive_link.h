#pragma once

// Symbolic links of the payload archive, put in place on every system.

#include <filesystem>
#include <system_error>

namespace bridge {

// Puts a symbolic link member of the payload archive in place: `target` as the archive records
// it (relative to the link's folder, already checked to stay inside), `link` where it goes.
// Elsewhere that is a symbolic link. Windows lets only privileged users (or Developer Mode)
// create one, and MinGW's std::filesystem cannot create one at all, so there the link becomes a
// copy of what it points to, which must then be in place already.
void place_archive_link(const std::filesystem::path& target, const std::filesystem::path& link,
                        std::error_code& error);

}  // namespace bridge
