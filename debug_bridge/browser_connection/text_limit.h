#pragma once

// The bound for text that is no file content. A file's encoded_content may be as long as the
// image it carries; every other string of a command message (a file name, the type, the action, a
// member the bridge does not read, a member name) is short in any real message, and a long one
// would only cost memory. A message with a longer one fails as soon as the bound is passed, before
// the rest of it is held. The guard follows the message's bytes just enough to see its strings and
// the member each belongs to; whether the message is valid is for the reader to find out later.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// No real message comes near it.
inline constexpr std::size_t TEXT_LIMIT_BYTES = std::size_t{1} << 20;

// Tests and fuzzing use a smaller bound; guards made after the call take it.
void set_text_limit(std::size_t bytes);

// Whether `raw`, a string's text between its quotes with its escapes as written, names the member
// whose string values are file contents: "encoded_content", in any spelling JSON allows.
bool is_content_member_name(std::string_view raw);

// Follows one message piece by piece.
class text_guard {
  public:
    text_guard();

    // The next bytes of the message. Returns false once a string that is no file content has grown
    // past the bound; the guard then looks at nothing more.
    bool piece(const char* data, std::size_t size);

    // Why the message fails, in words for the log: the member and the bound. Empty while it does
    // not.
    const std::optional<std::string>& failure() const { return failure_; }

  private:
    enum class place { structure, string, escape };

    std::size_t structure(const char* data, std::size_t size);
    std::size_t in_string(const char* data, std::size_t size);
    void start_string();
    void count(const char* text, std::size_t size);
    void end_string();
    void fail();

    std::size_t limit_;
    place place_ = place::structure;
    std::size_t length_ = 0;     // of the current string so far, escapes as written
    std::string beginning_;      // the current string's first bytes, for a member name
    bool is_value_ = false;      // the current string is a member's value
    bool is_content_ = false;    // ... of a member named encoded_content: no bound
    bool after_string_ = false;  // the last token was a string: a colon makes it a member name
    std::string last_string_;    // its beginning
    bool last_whole_ = false;    // ... and whether that was all of it
    std::string member_;         // the last member name seen, as written (its beginning)
    bool member_is_content_ = false;
    bool value_next_ = false;  // a member name and its colon came last
    std::optional<std::string> failure_;
};

}  // namespace bridge
