#include "log_file.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace log_stack {

log_file::log_file(std::filesystem::path path, std::uintmax_t limit)
    : path_(std::move(path)), limit_(limit), next_rotation_(limit) {}

std::filesystem::path previous_log_path(const std::filesystem::path& path) {
    std::filesystem::path previous = path;
    previous.replace_filename(path.stem().string() + ".previous" + path.extension().string());
    return previous;
}

bool log_file::open() {
    file_.clear();
    file_.open(path_, std::ios::binary | std::ios::app);
    if (!file_)
        return false;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : size;
    return true;
}

// One rename that replaces the previous file: where it fails, both files stay as they were.
bool log_file::put_aside() {
    file_.close();
    std::error_code ec;
    std::filesystem::rename(path_, previous_log_path(path_), ec);
    return !ec;
}

bool log_file::due_for_rotation(std::uintmax_t needed) const {
    return size_ > 0 && size_ + needed > next_rotation_;
}

bool log_file::write_line(std::string_view line) {
    if (!file_.is_open() && !open())
        return false;
    const std::uintmax_t needed = line.size() + 1;
    if (due_for_rotation(needed)) {
        // A quarter of the limit between attempts: each one closes and reopens the file (and on
        // Windows may wait for a virus scanner), while the file outgrows its bound only a little
        // before the next one.
        next_rotation_ = put_aside() ? limit_ : size_ + std::max<std::uintmax_t>(limit_ / 4, 1);
        if (!open())
            return false;
    }
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_.put('\n');
    file_.flush();
    if (!file_) {
        file_.close();
        return false;
    }
    size_ += needed;
    return true;
}

}  // namespace log_stack
