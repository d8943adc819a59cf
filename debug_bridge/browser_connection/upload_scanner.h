#pragma once

// A text message read piece by piece into its skeleton: the message as it is, except that long
// file contents go to temporary files as they arrive (content_spool.h) and leave a placeholder.
// The scanner follows the JSON structure just enough to see the string values of members named
// "encoded_content" (in any spelling JSON allows), at any depth; whether they are really file
// contents, and whether the message is valid at all, is for the dispatch to find out from the
// skeleton, which it reads as it would read the message: every outcome is the same as for the
// message whole.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "content_spool.h"
#include "large_buffer.h"

namespace bridge {

// A content is spooled once this much of its text has arrived.
inline constexpr std::size_t SPOOL_THRESHOLD = 64 << 10;

class upload_scanner {
  public:
    using buffer = std::vector<char, large_buffer_allocator<char>>;

    // Spools into `folder` (the debug folder) contents longer than `threshold` bytes of text.
    explicit upload_scanner(std::filesystem::path folder, std::size_t threshold = SPOOL_THRESHOLD);

    // The next bytes of the message. Never throws but for memory.
    void piece(const char* data, std::size_t size);

    // The skeleton as the dispatch reads it: `size` bytes, writable, followed by `capacity - size`
    // more readable bytes.
    struct message_view {
        char* data;
        std::size_t size;
        std::size_t capacity;
    };

    // After the last piece: the skeleton, followed by `padding` more bytes. Call once; the view
    // stays valid as long as this scanner. The contents spooled for it are in spooled().
    message_view finish(std::size_t padding);
    spooled_contents& spooled() { return spooled_; }

  private:
    enum class place {
        structure,         // between strings
        string,            // inside a string that is kept as it is
        string_escape,     // after a backslash in such a string
        candidate,         // the value of "encoded_content", kept while it is short
        candidate_escape,  // after a backslash there
        spooling,          // the value of "encoded_content", going to a temporary file
        spooling_escape,   // after a backslash there
    };

    std::size_t structure(const char* data, std::size_t size);
    std::size_t in_string(const char* data, std::size_t size);
    std::size_t in_candidate(const char* data, std::size_t size);
    std::size_t in_spooling(const char* data, std::size_t size);
    std::size_t after_backslash(char c);
    void end_string();
    void start_spooling();
    void decode_kept_text(const char* text, std::size_t size);
    void give_up_spooling();
    void append(const char* data, std::size_t size);

    std::size_t threshold_;
    spooled_contents spooled_;
    buffer skeleton_;
    place place_ = place::structure;
    std::size_t string_start_ = 0;     // where the current string's text begins in the skeleton
    bool after_content_name_ = false;  // the last string was "encoded_content", maybe a name
    bool content_value_next_ = false;  // ... and a colon followed it
    std::unique_ptr<spooled_content> spooling_;
};

}  // namespace bridge
