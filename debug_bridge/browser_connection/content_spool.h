#pragma once

// File contents that went to temporary files in the debug folder while their message arrived,
// decoded from Base64 on the way, so that a large upload is never held in memory whole. The
// message's in-memory copy holds a short placeholder in each one's place; the dispatch knows a
// placeholder by where it stands, never by its text.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base64.h"
#include "replacement_file.h"

namespace bridge {

// What stands in the message's copy in place of a spooled content's text.
inline constexpr std::string_view SPOOL_PLACEHOLDER = "(spooled)";

// One file content decoded into a temporary file (replacement_file.h). The text it was given must
// be Base64 with its JSON escapes decoded (what the decoder reads); the content's end may follow
// later as text of any kind. The temporary file goes when this does, unless it was put in place.
class spooled_content {
  public:
    // Opens a new temporary file of a unique name in `folder` (which must exist); nullptr when
    // that fails.
    static std::unique_ptr<spooled_content> create(const std::filesystem::path& folder);

    ~spooled_content();
    spooled_content(const spooled_content&) = delete;
    spooled_content& operator=(const spooled_content&) = delete;

    // Decodes the next piece of the content and writes it. A failed write is remembered (see
    // end) and the decoding goes on, so that a decoding failure is still found. Throws
    // base64_error for a byte that is not ASCII.
    void decode(const char* text, std::size_t size);

    // After the last piece: throws base64_error when the text ended inside a group (the
    // decoder's own words), else closes the file and returns whether everything was written.
    bool end();

    // Puts the complete, closed file in place of `target` in one step (replacement_file.h).
    // Returns false when that failed.
    bool put_in_place(const std::filesystem::path& target) { return file_->put_in_place(target); }

    // The content could not be stored: an empty file takes the place of `target` instead.
    bool put_empty_in_place(const std::filesystem::path& target) {
        return file_->put_empty_in_place(target);
    }

    const std::filesystem::path& path() const { return file_->path(); }

  private:
    explicit spooled_content(std::unique_ptr<replacement_file> file);

    std::unique_ptr<replacement_file> file_;
    base64_decoder decoder_;
    std::vector<char> decoded_;  // reused for every piece
};

// The spooled contents of one message, by where their text begins in the message's copy, and the
// debug folder they lie in. Destroying this removes every temporary file not put in place, and
// the debug folder when spooling made it and no file transfer has used it (debug_folder.h).
class spooled_contents {
  public:
    explicit spooled_contents(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~spooled_contents();
    spooled_contents(const spooled_contents&) = delete;
    spooled_contents& operator=(const spooled_contents&) = delete;

    // A new temporary file in the debug folder, made first when missing; nullptr when either
    // fails.
    std::unique_ptr<spooled_content> open();

    // Records `content`, whose placeholder begins at `offset` in the message's copy.
    void add(std::size_t offset, std::unique_ptr<spooled_content> content);

    // The content whose placeholder begins at `offset`, or nullptr.
    spooled_content* at(std::size_t offset) const;

  private:
    struct entry {
        std::size_t offset;
        std::unique_ptr<spooled_content> content;
    };

    std::filesystem::path folder_;
    bool holds_folder_ = false;   // between spooling's first use of the folder and the end
    std::vector<entry> entries_;  // in the order of their offsets
};

}  // namespace bridge
