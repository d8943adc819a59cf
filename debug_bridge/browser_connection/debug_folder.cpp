#include "debug_folder.h"

#include <map>
#include <mutex>

namespace bridge {

namespace {

struct folder_state {
    int holders = 0;         // messages whose temporary files may lie in it
    bool tentative = false;  // made by spooling, not yet used by a file transfer
};

std::mutex folders_mutex;
// By folder: the program folder changes only in tests, but then it does.
std::map<std::filesystem::path, folder_state> folders;

}  // namespace

bool hold_debug_folder_for_spooling(const std::filesystem::path& folder) {
    const std::lock_guard lock(folders_mutex);
    std::error_code ec;
    bool made = false;
    if (!std::filesystem::is_directory(folder, ec)) {
        made = std::filesystem::create_directories(folder, ec);
        if (!made || ec)
            return false;
    }
    folder_state& state = folders[folder];
    state.tentative = state.tentative || made;
    ++state.holders;
    return true;
}

void release_debug_folder_for_spooling(const std::filesystem::path& folder) {
    const std::lock_guard lock(folders_mutex);
    const auto found = folders.find(folder);
    if (found == folders.end() || --found->second.holders > 0)
        return;
    if (found->second.tentative) {
        std::error_code ignored;
        std::filesystem::remove(folder, ignored);  // only when nothing else came into it
    }
    folders.erase(found);
}

std::error_code keep_debug_folder(const std::filesystem::path& folder) {
    const std::lock_guard lock(folders_mutex);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (const auto found = folders.find(folder); found != folders.end())
        found->second.tentative = false;
    return ec;
}

}  // namespace bridge
