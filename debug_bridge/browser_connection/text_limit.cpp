#include "text_limit.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "json_text.h"

namespace bridge {

namespace {

constexpr std::string_view CONTENT_NAME = "encoded_content";

// The most of a string kept to name a member: "encoded_content" with every letter escaped fits.
constexpr std::size_t NAME_KEPT_BYTES = 96;

std::atomic<std::size_t> text_limit{TEXT_LIMIT_BYTES};

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every backslash starts an escape JSON allows (what the unescaper needs).
bool has_valid_escapes(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\')
            continue;
        if (i + 1 >= raw.size())
            return false;
        const char e = raw[i + 1];
        if (e == 'u') {
            if (i + 6 > raw.size())
                return false;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                if (!is_hex(raw[k]))
                    return false;
            }
            i += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// Where the string that `data` continues ends: the index of its closing quote, or `size` when it
// goes on past the piece; `open_escape` says whether the piece ends between a backslash and the
// byte it escapes. Searches with memchr, as a content's text runs for megabytes.
std::size_t closing_quote(const char* data, std::size_t size, bool& open_escape) {
    open_escape = false;
    std::size_t from = 0;
    for (;;) {
        const void* q = std::memchr(data + from, '"', size - from);
        const std::size_t quote = q != nullptr ? static_cast<const char*>(q) - data : size;
        std::size_t at = from;
        while (const void* b = std::memchr(data + at, '\\', quote - at)) {
            at = static_cast<std::size_t>(static_cast<const char*>(b) - data) + 2;
            if (at > size) {
                open_escape = true;
                return size;
            }
            if (at > quote)
                break;
        }
        if (at <= quote)
            return quote;
        from = at;  // that quote was escaped
    }
}

std::string limit_text(std::size_t bytes) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    if (bytes % MIB == 0)
        return std::to_string(bytes / MIB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

void set_text_limit(std::size_t bytes) {
    text_limit = bytes;
}

bool is_content_member_name(std::string_view raw) {
    if (raw.size() > NAME_KEPT_BYTES)
        return false;
    if (raw.find('\\') == std::string_view::npos)
        return raw == CONTENT_NAME;
    if (!has_valid_escapes(raw))
        return false;
    char text[NAME_KEPT_BYTES];
    return std::string_view(text, unescape_json(raw, text).size) == CONTENT_NAME;
}

text_guard::text_guard() : limit_(text_limit) {}

bool text_guard::piece(const char* data, std::size_t size) {
    while (size > 0 && !failure_) {
        std::size_t used = 0;
        switch (place_) {
            case place::structure:
                used = structure(data, size);
                break;
            case place::string:
                used = in_string(data, size);
                break;
            case place::escape:
                count(data, 1);
                place_ = place::string;
                used = 1;
                break;
        }
        data += used;
        size -= used;
    }
    return !failure_;
}

// Notes what makes the next string a member's value: a member name and the colon after it.
std::size_t text_guard::structure(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '"') {
            start_string();
            return i + 1;
        }
        if (c == ':' && after_string_) {
            member_ = last_string_;
            if (!last_whole_)
                member_ += "...";
            member_is_content_ = last_whole_ && is_content_member_name(last_string_);
            value_next_ = true;
        } else if (!is_json_space(c)) {
            value_next_ = false;
        }
        if (!is_json_space(c))
            after_string_ = false;
    }
    return size;
}

std::size_t text_guard::in_string(const char* data, std::size_t size) {
    bool open_escape = false;
    const std::size_t end = closing_quote(data, size, open_escape);
    count(data, end);
    if (failure_ || end == size) {
        if (open_escape)
            place_ = place::escape;
        return size;
    }
    end_string();
    return end + 1;
}

void text_guard::start_string() {
    place_ = place::string;
    length_ = 0;
    beginning_.clear();
    is_value_ = value_next_;
    is_content_ = value_next_ && member_is_content_;
    value_next_ = false;
}

void text_guard::count(const char* text, std::size_t size) {
    if (beginning_.size() < NAME_KEPT_BYTES)
        beginning_.append(text, std::min(size, NAME_KEPT_BYTES - beginning_.size()));
    length_ += size;
    if (length_ > limit_ && !is_content_)
        fail();
}

void text_guard::end_string() {
    place_ = place::structure;
    last_string_ = beginning_;
    last_whole_ = length_ <= NAME_KEPT_BYTES;
    after_string_ = true;
}

void text_guard::fail() {
    const std::string bound =
        " is longer than " + limit_text(limit_) + ": only a file's encoded_content may be longer";
    // The description travels as an exception's C string on one path: a NUL in the page's name
    // would cut it short there.
    std::string name = member_;
    std::replace(name.begin(), name.end(), '\0', '?');
    if (is_value_)
        failure_ = "the value of \"" + name + "\"" + bound;
    else if (!member_.empty())
        failure_ = "a member name or list element after \"" + name + "\"" + bound;
    else
        failure_ = "a text in the message" + bound;
}

}  // namespace bridge
