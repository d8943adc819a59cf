#pragma once

// A file that takes the place of another in one step: written under a temporary name in the
// target's folder, then moved over the target's name. A process that holds the old file open (GDB
// holds main.elf) goes on reading the old bytes, and nobody ever finds a half-written file under
// the name.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>

namespace bridge {

// Whether `name` (a bare file name) is one that replacement files take while they are written.
bool is_temporary_upload_name(const std::filesystem::path& name);

// Removes the temporary files in `folder` that a bridge ended during an upload left behind (a
// missing folder has none). Only while no upload runs: at start. Returns how many went.
std::size_t remove_leftover_uploads(const std::filesystem::path& folder);

class replacement_file {
  public:
    // A new temporary file of a unique name in `folder` (which must exist); nullptr when it cannot
    // be created.
    static std::unique_ptr<replacement_file> create(const std::filesystem::path& folder);

    // Removes the temporary file unless it was put in place.
    ~replacement_file();
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;

    // Appends bytes. A failed write is remembered (see close) and later writes are skipped.
    void write(const char* data, std::size_t size);

    // Closes the file; returns whether everything was written.
    bool close();

    // Moves the closed file over `target` (which it replaces, or creates). Where the system refuses
    // (Windows, while another program has the target open without sharing its deletion), the
    // bytes are copied over the target's in place instead. Returns false when neither worked.
    bool put_in_place(const std::filesystem::path& target);

    // Drops what was written and puts an empty file in place of `target`, the same way.
    bool put_empty_in_place(const std::filesystem::path& target);

    const std::filesystem::path& path() const { return path_; }

  private:
    replacement_file(std::filesystem::path path, std::ofstream file);

    bool copy_over(const std::filesystem::path& target);

    std::filesystem::path path_;
    std::ofstream file_;
    bool write_failed_ = false;
    bool placed_ = false;
};

}  // namespace bridge
