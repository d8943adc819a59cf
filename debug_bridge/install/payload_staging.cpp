#include "payload_staging.h"

#include <cstddef>
#include <system_error>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace bridge::payload_detail {

namespace fs = std::filesystem;

namespace {

bool is_hex_digit(fs::path::value_type c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly the names create_staging_folder gives: the prefix and eight hexadecimal digits.
bool is_partial_name(const fs::path::string_type& name, const fs::path::string_type& prefix) {
    if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (!is_hex_digit(name[i]))
            return false;
    }
    return true;
}

}  // namespace

#ifdef _WIN32
static_assert(std::is_same_v<HANDLE, void*>, "staging_lock keeps its HANDLE as a void*");

staging_lock::staging_lock() noexcept : handle_(INVALID_HANDLE_VALUE) {}
#else
staging_lock::staging_lock() noexcept : fd_(-1) {}
#endif

staging_lock::~staging_lock() {
    release();
}

void staging_lock::hold(const fs::path& folder) noexcept {
    open(folder, false);
}

bool staging_lock::take_unused(const fs::path& folder) noexcept {
    return open(folder, true);
}

void staging_lock::release() noexcept {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
#endif
}

#ifdef _WIN32
// A handle that reads the folder conflicts with any later open that shares no reading; the
// installer shares everything, the clean-up nothing.
bool staging_lock::open(const fs::path& folder, bool exclusive) noexcept {
    release();
    const DWORD share = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    handle_ = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, share, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return handle_ != INVALID_HANDLE_VALUE;
}
#else
// An advisory lock: the installer's folder is new, so it always gets it; a clean-up gets it
// only from a folder whose installer has ended.
bool staging_lock::open(const fs::path& folder, [[maybe_unused]] bool exclusive) noexcept {
    release();
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        release();
        return false;
    }
    return true;
}
#endif

fs::path::string_type partial_prefix(const fs::path& target) {
    return target.filename().native() + fs::path(".partial-").native();
}

void remove_unfinished_installations(const fs::path& target) {
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const auto prefix = partial_prefix(target);
    std::error_code error;
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
        std::error_code ignored;
        if (is_partial_name(entry.path().filename().native(), prefix) &&
            entry.symlink_status(ignored).type() == fs::file_type::directory) {
            leftovers.push_back(entry.path());
        }
    }
    for (const auto& folder : leftovers) {
        staging_lock lock;
        if (!lock.take_unused(folder))
            continue;
#ifdef _WIN32
        // The exclusive handle would refuse the removal itself.
        lock.release();
#endif
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

}  // namespace bridge::payload_detail
