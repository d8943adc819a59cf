#pragma once

// A program's log file: bounded lines on disk that a person can send with a bug report.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace log_stack {

// About a megabyte of lines before the file is put aside as the previous one.
inline constexpr std::uintmax_t LOG_FILE_LIMIT_BYTES = 1 << 20;

// A text file of whole lines, bounded in size: once the next line would take it past `limit`,
// the file becomes the previous file (replacing an older one) and a new file begins, so at most
// two files ever exist. Each line reaches the system as soon as it is written, so a crash loses
// at most the line being formed. Not thread-safe: its one user holds a lock.
//
// When the file cannot be put aside (on Windows: the previous file open in a viewer, a virus
// scanner or a second copy of the program holding one of them), no line is given up: the file grows
// past `limit`, and the move is tried again once it has grown by a further quarter of `limit`.
class log_file {
  public:
    log_file(std::filesystem::path path, std::uintmax_t limit = LOG_FILE_LIMIT_BYTES);

    // Appends `line` and a line break. Returns false when the file cannot be written; each call
    // tries again, so a folder that becomes writable is used from then on.
    bool write_line(std::string_view line);

    const std::filesystem::path& path() const { return path_; }

  private:
    bool open();
    bool put_aside();
    bool due_for_rotation(std::uintmax_t needed) const;

    std::filesystem::path path_;
    std::uintmax_t limit_;
    std::ofstream file_;
    std::uintmax_t size_ = 0;
    std::uintmax_t next_rotation_;  // the size past which the file is put aside
};

// "debug-bridge.log" -> "debug-bridge.previous.log", in the same folder.
std::filesystem::path previous_log_path(const std::filesystem::path& path);

}  // namespace log_stack
