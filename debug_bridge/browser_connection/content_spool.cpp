/*
 * Decodes long file contents from Base64 into temporary files while their message arrives, and
 * finds them again by position. The calls for one content run open, decode for each piece, end,
 * then add; at serves the later lookup. A failed write shows only in the result of end, while a
 * decoding failure is thrown.
 */
#include "content_spool.h"

#include <algorithm>
#include <utility>

#include "debug_folder.h"

namespace bridge {

namespace {

// How much text one decoding step takes; its output goes through one reused buffer.
constexpr std::size_t DECODE_STEP_BYTES = 256 << 10;

}  // namespace

std::unique_ptr<spooled_content> spooled_content::create(const std::filesystem::path& folder) {
    std::unique_ptr<replacement_file> file = replacement_file::create(folder);
    if (!file)
        return nullptr;
    return std::unique_ptr<spooled_content>(new spooled_content(std::move(file)));
}

spooled_content::spooled_content(std::unique_ptr<replacement_file> file)
    : file_(std::move(file)), decoded_(DECODE_STEP_BYTES) {}

spooled_content::~spooled_content() = default;

void spooled_content::decode(const char* text, std::size_t size) {
    while (size > 0) {
        // A piece of 600 KiB goes through as 256, 256 and 88 KiB, so the buffer keeps its size.
        const std::size_t step = std::min(size, DECODE_STEP_BYTES);
        file_->write(decoded_.data(), decoder_.feed(text, step, decoded_.data()));
        text += step;
        size -= step;
    }
}

bool spooled_content::end() {
    decoder_.finish();
    return file_->close();
}

spooled_contents::~spooled_contents() {
    // The temporary files must go before the release, which can remove the folder only when it is
    // empty.
    entries_.clear();
    if (holds_folder_)
        release_debug_folder_for_spooling(folder_);
}

std::unique_ptr<spooled_content> spooled_contents::open() {
    if (!holds_folder_) {
        if (!hold_debug_folder_for_spooling(folder_))
            return nullptr;
        holds_folder_ = true;
    }
    return spooled_content::create(folder_);
}

void spooled_contents::add(std::size_t offset, std::unique_ptr<spooled_content> content) {
    entries_.push_back({offset, std::move(content)});
}

spooled_content* spooled_contents::at(std::size_t offset) const {
    // The binary search relies on add being called with rising offsets; nothing here sorts the
    // entries.
    const auto found =
        std::lower_bound(entries_.begin(), entries_.end(), offset,
                         [](const entry& e, std::size_t wanted) { return e.offset < wanted; });
    return found != entries_.end() && found->offset == offset ? found->content.get() : nullptr;
}

}  // namespace bridge
