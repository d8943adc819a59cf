#include "content_spool.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace bridge {

namespace {

// How much text one decoding step takes; its output goes through one reused buffer.
constexpr std::size_t DECODE_STEP_BYTES = 256 << 10;

// A name no other file in the folder has, and that no upload may take by accident: uploads are
// named by the page, but a leading dot and the random part make a clash unlikely, and an
// existing file is never opened.
std::filesystem::path unused_name(const std::filesystem::path& folder) {
    std::random_device entropy;
    std::mt19937_64 random((std::uint64_t{entropy()} << 32) ^ entropy());
    for (;;) {
        char name[40];
        std::snprintf(name, sizeof name, ".upload-%016llx.part",
                      static_cast<unsigned long long>(random()));
        std::filesystem::path path = folder / name;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !ec)
            return path;
    }
}

}  // namespace

std::unique_ptr<spooled_content> spooled_content::create(const std::filesystem::path& folder) {
    std::filesystem::path path = unused_name(folder);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        return nullptr;
    return std::unique_ptr<spooled_content>(new spooled_content(std::move(path), std::move(file)));
}

spooled_content::spooled_content(std::filesystem::path path, std::ofstream file)
    : path_(std::move(path)), file_(std::move(file)), decoded_(DECODE_STEP_BYTES) {}

spooled_content::~spooled_content() {
    if (placed_)
        return;
    file_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void spooled_content::decode(const char* text, std::size_t size) {
    while (size > 0) {
        const std::size_t step = std::min(size, DECODE_STEP_BYTES);
        const std::size_t written = decoder_.feed(text, step, decoded_.data());
        if (!write_failed_ && written > 0) {
            file_.write(decoded_.data(), static_cast<std::streamsize>(written));
            write_failed_ = file_.fail();
        }
        text += step;
        size -= step;
    }
}

bool spooled_content::end() {
    decoder_.finish();
    file_.close();
    return !write_failed_ && !file_.fail();
}

bool spooled_content::put_in_place(const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::rename(path_, target, ec);
    if (!ec) {
        placed_ = true;
        return true;
    }
    // A target that cannot be replaced (Windows refuses while another program has the file
    // open) is written over instead, as an upload without spooling writes it.
    std::ifstream in(path_, std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    while (in && out) {
        in.read(decoded_.data(), static_cast<std::streamsize>(decoded_.size()));
        out.write(decoded_.data(), in.gcount());
    }
    out.close();
    return in.eof() && !out.fail();
}

spooled_contents::~spooled_contents() {
    entries_.clear();
    if (made_folder_) {
        std::error_code ignored;
        std::filesystem::remove(folder_, ignored);  // only when nothing else came into it
    }
}

std::unique_ptr<spooled_content> spooled_contents::open() {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder_, ec)) {
        if (!std::filesystem::create_directories(folder_, ec) || ec)
            return nullptr;
        made_folder_ = true;
    }
    return spooled_content::create(folder_);
}

void spooled_contents::add(std::size_t offset, std::unique_ptr<spooled_content> content) {
    entries_.push_back({offset, std::move(content)});
}

spooled_content* spooled_contents::at(std::size_t offset) const {
    const auto found =
        std::lower_bound(entries_.begin(), entries_.end(), offset,
                         [](const entry& e, std::size_t wanted) { return e.offset < wanted; });
    return found != entries_.end() && found->offset == offset ? found->content.get() : nullptr;
}

}  // namespace bridge
