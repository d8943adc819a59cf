#pragma once

// The temporary folders that installations unpack into beside the dependencies folder: the mark
// of one in use, their names, and the clean-up of those that killed installations left behind.

#include <filesystem>

namespace bridge::payload_detail {

// Marks a temporary folder as in use while its installation runs, so that the clean-up of
// another start (two bridges started at once) leaves it alone. The system drops the mark when
// the process ends, however it ends.
class staging_lock {
  public:
    staging_lock() noexcept;
    staging_lock(const staging_lock&) = delete;
    staging_lock& operator=(const staging_lock&) = delete;
    ~staging_lock();

    // The installer's hold on its own folder; a failure only loses the protection.
    void hold(const std::filesystem::path& folder) noexcept;

    // True when no running installation holds the folder.
    bool take_unused(const std::filesystem::path& folder) noexcept;

    // Drops the mark, if one is held; the lock can then hold or take a folder again.
    void release() noexcept;

  private:
    // Releases any mark, then marks `folder`; true when that worked.
    bool open(const std::filesystem::path& folder, bool exclusive) noexcept;

#ifdef _WIN32
    // A HANDLE, spelled as the void* it is so that this header needs no <windows.h>;
    // INVALID_HANDLE_VALUE when nothing is held.
    void* handle_;
#else
    int fd_;  // -1 when nothing is held
#endif
};

// How the names of target's temporary folders start: its file name and ".partial-". An
// installation's folder adds eight hexadecimal digits.
std::filesystem::path::string_type partial_prefix(const std::filesystem::path& target);

// A start that was killed while it installed left its temporary folder behind; nothing else
// would ever remove it. Removes the folders beside target named like partial_prefix(target) and
// eight hexadecimal digits (not files or symlinks of such names) that no running installation
// holds. Best effort: what cannot be removed now is tried again next start.
void remove_unfinished_installations(const std::filesystem::path& target);

}  // namespace bridge::payload_detail
