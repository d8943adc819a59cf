#include "replacement_file.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace bridge {

namespace {

constexpr std::string_view TEMPORARY_PREFIX = ".upload-";
constexpr std::string_view TEMPORARY_SUFFIX = ".part";

// The buffer of the in-place copy, for the rare target that cannot be replaced.
constexpr std::size_t COPY_STEP_BYTES = 256 << 10;

// A name no other file in the folder has, and that no upload may take by accident: uploads are
// named by the page, but a leading dot and the random part make a clash unlikely, and an existing
// file is never opened.
std::filesystem::path unused_name(const std::filesystem::path& folder) {
    std::random_device entropy;
    std::mt19937_64 random((std::uint64_t{entropy()} << 32) ^ entropy());
    for (;;) {
        char name[40];
        std::snprintf(name, sizeof name, "%s%016llx%s", TEMPORARY_PREFIX.data(),
                      static_cast<unsigned long long>(random()), TEMPORARY_SUFFIX.data());
        std::filesystem::path path = folder / name;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !ec)
            return path;
    }
}

// Replaces `target` by `source` in one step.
bool move_over(const std::filesystem::path& source, const std::filesystem::path& target) {
#ifdef _WIN32
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0)
        return true;
    // MoveFileExW refuses a target that anything holds open; ReplaceFileW takes one whose holder
    // shares its deletion (and fails on a target that does not exist, which the move covers).
    return ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                        nullptr, nullptr) != 0;
#else
    std::error_code ec;
    std::filesystem::rename(source, target, ec);
    return !ec;
#endif
}

}  // namespace

bool is_temporary_upload_name(const std::filesystem::path& name) {
    // In the system's own characters: an uploaded name need not convert to anything else.
    using text = std::filesystem::path::string_type;
    const text found = name.filename().native();
    const text prefix = std::filesystem::path(TEMPORARY_PREFIX).native();
    const text suffix = std::filesystem::path(TEMPORARY_SUFFIX).native();
    return found.size() > prefix.size() + suffix.size() && found.starts_with(prefix) &&
           found.ends_with(suffix);
}

std::size_t remove_leftover_uploads(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code ignored;
        if (is_temporary_upload_name(it->path()) && it->is_regular_file(ignored) &&
            std::filesystem::remove(it->path(), ignored)) {
            ++removed;
        }
    }
    return removed;
}

std::unique_ptr<replacement_file> replacement_file::create(const std::filesystem::path& folder) {
    std::filesystem::path path = unused_name(folder);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        return nullptr;
    return std::unique_ptr<replacement_file>(
        new replacement_file(std::move(path), std::move(file)));
}

replacement_file::replacement_file(std::filesystem::path path, std::ofstream file)
    : path_(std::move(path)), file_(std::move(file)) {}

replacement_file::~replacement_file() {
    if (placed_)
        return;
    file_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void replacement_file::write(const char* data, std::size_t size) {
    if (write_failed_ || size == 0)
        return;
    file_.write(data, static_cast<std::streamsize>(size));
    write_failed_ = file_.fail();
}

bool replacement_file::close() {
    if (file_.is_open())
        file_.close();
    return !write_failed_ && !file_.fail();
}

bool replacement_file::put_in_place(const std::filesystem::path& target) {
    close();
    if (move_over(path_, target)) {
        placed_ = true;
        return true;
    }
    return copy_over(target);
}

bool replacement_file::put_empty_in_place(const std::filesystem::path& target) {
    file_.close();
    file_.clear();
    file_.open(path_, std::ios::binary | std::ios::trunc);
    write_failed_ = !file_;
    if (write_failed_ || !close()) {
        // Without a file to move, the target is emptied where it is.
        return static_cast<bool>(std::ofstream(target, std::ios::binary | std::ios::trunc));
    }
    return put_in_place(target);
}

// What an upload did before files were replaced in one step, kept for a target the system will
// not let go: its bytes are written over.
bool replacement_file::copy_over(const std::filesystem::path& target) {
    std::vector<char> buffer(COPY_STEP_BYTES);
    std::ifstream in(path_, std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    while (in && out) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        out.write(buffer.data(), in.gcount());
    }
    out.close();
    return in.eof() && !out.fail();
}

}  // namespace bridge
