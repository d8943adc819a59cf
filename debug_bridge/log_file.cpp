/*
 * Appends lines to a file and bounds its size by moving the full file to a second name and
 * starting afresh. write_line drives the rest: it opens the file when none is open and calls
 * put_aside before a line that would pass the limit.
 */
#include "log_file.h"

#include <system_error>
#include <utility>

namespace bridge {

log_file::log_file(std::filesystem::path path, std::uintmax_t limit)
    : path_(std::move(path)), limit_(limit) {}

std::filesystem::path previous_log_path(const std::filesystem::path& path) {
    std::filesystem::path previous = path;
    // "debug-bridge.log" gives "debug-bridge.previous.log", in the same folder.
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

void log_file::put_aside() {
    file_.close();
    std::error_code ec;
    std::filesystem::rename(path_, previous_log_path(path_), ec);
    if (ec) {
        // Held open elsewhere (Windows refuses the rename then): starting the file afresh still
        // keeps the bound.
        std::ofstream(path_, std::ios::binary | std::ios::trunc);
    }
}

bool log_file::write_line(std::string_view line) {
    if (!file_.is_open() && !open())
        return false;
    const std::uintmax_t needed = line.size() + 1;
    // An empty file takes a line of any length. With a limit of 100 and 95 bytes written, 4
    // characters plus the line break fit; 5 do not.
    if (size_ > 0 && size_ + needed > limit_) {
        put_aside();
        if (!open())
            return false;
    }
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_.put('\n');
    file_.flush();
    if (!file_) {
        // Closed so that the next call opens the file again instead of failing on the stream's
        // error state.
        file_.close();
        return false;
    }
    size_ += needed;
    return true;
}

}  // namespace bridge
