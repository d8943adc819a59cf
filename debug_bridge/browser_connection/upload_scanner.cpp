#include "upload_scanner.h"

#include <array>
#include <string_view>
#include <utility>

#include "text_limit.h"

namespace bridge {

namespace {

// The bytes a spooled content's text may hold as they are: the Base64 alphabet and its pad.
constexpr std::array<bool, 256> make_content_bytes() {
    std::array<bool, 256> table{};
    for (char c :
         std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}

constexpr auto kContentBytes = make_content_bytes();

// How many bytes from the start of `data` are content bytes.
std::size_t content_run(const char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && kContentBytes[static_cast<unsigned char>(data[i])])
        ++i;
    return i;
}

// The escapes a spooled content may hold ("\/" for a slash, "\n" and "\r" for line breaks, which
// the decoder skips): they decode without the JSON unescaper.
bool is_content_escape(char c) {
    return c == '/' || c == 'n' || c == 'r';
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

upload_scanner::upload_scanner(std::filesystem::path folder, std::size_t threshold)
    : threshold_(threshold), spooled_(std::move(folder)) {}

void upload_scanner::piece(const char* data, std::size_t size) {
    while (size > 0) {
        std::size_t used = 0;
        switch (place_) {
            case place::structure:
                used = structure(data, size);
                break;
            case place::string:
                used = in_string(data, size);
                break;
            case place::candidate:
                used = in_candidate(data, size);
                break;
            case place::spooling:
                used = in_spooling(data, size);
                break;
            default:
                used = after_backslash(*data);
                break;
        }
        data += used;
        size -= used;
    }
}

upload_scanner::message_view upload_scanner::finish(std::size_t padding) {
    const std::size_t size = skeleton_.size();
    skeleton_.resize(size + padding);
    return {skeleton_.data(), size, skeleton_.size()};
}

// Notes what may make the next string a content: its name and the colon after it.
std::size_t upload_scanner::structure(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '"') {
            append(data, i + 1);
            string_start_ = skeleton_.size();
            place_ = content_value_next_ ? place::candidate : place::string;
            content_value_next_ = false;
            after_content_name_ = false;
            return i + 1;
        }
        if (c == ':') {
            content_value_next_ = after_content_name_;
            after_content_name_ = false;
        } else if (!is_json_space(c)) {
            content_value_next_ = false;
            after_content_name_ = false;
        }
    }
    append(data, size);
    return size;
}

std::size_t upload_scanner::in_string(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '"') {
            append(data, i + 1);
            end_string();
            return i + 1;
        }
        if (data[i] == '\\') {
            append(data, i + 1);
            place_ = place::string_escape;
            return i + 1;
        }
    }
    append(data, size);
    return size;
}

// A content is kept until it is long enough to spool; a byte it may not hold makes it a string
// like any other from there on.
std::size_t upload_scanner::in_candidate(const char* data, std::size_t size) {
    const std::size_t run = content_run(data, size);
    append(data, run);
    if (skeleton_.size() - string_start_ >= threshold_) {
        start_spooling();
        return run;
    }
    if (run == size)
        return run;
    if (data[run] == '\\') {
        append(data + run, 1);
        place_ = place::candidate_escape;
        return run + 1;
    }
    if (data[run] == '"') {
        append(data + run, 1);
        end_string();
        return run + 1;
    }
    place_ = place::string;
    return run;
}

// A byte the content may not hold ends the spooling: the rest of the string is kept after the
// placeholder, and the dispatch decodes it after what was spooled.
std::size_t upload_scanner::in_spooling(const char* data, std::size_t size) {
    const std::size_t run = content_run(data, size);
    spooling_->decode(data, run);
    if (run == size)
        return run;
    if (data[run] == '\\') {
        place_ = place::spooling_escape;
        return run + 1;
    }
    if (data[run] == '"') {
        spooled_.add(string_start_, std::move(spooling_));
        append(data + run, 1);
        end_string();
        return run + 1;
    }
    give_up_spooling();
    return run;
}

// The byte after a backslash, which the JSON check checks later.
std::size_t upload_scanner::after_backslash(char c) {
    switch (place_) {
        case place::candidate_escape:
            append(&c, 1);
            place_ = is_content_escape(c) ? place::candidate : place::string;
            break;
        case place::spooling_escape:
            if (c == '/') {
                spooling_->decode(&c, 1);
                place_ = place::spooling;
            } else if (c == 'n' || c == 'r') {
                place_ = place::spooling;
            } else {
                give_up_spooling();
                append("\\", 1);
                append(&c, 1);
            }
            break;
        default:
            append(&c, 1);
            place_ = place::string;
            break;
    }
    return 1;
}

// After a string's closing quote: it may be the name of a content that follows.
void upload_scanner::end_string() {
    const std::size_t length = skeleton_.size() - 1 - string_start_;
    after_content_name_ =
        is_content_member_name(std::string_view(skeleton_.data() + string_start_, length));
    place_ = place::structure;
}

// The text kept so far goes to the temporary file and the placeholder takes its place. Without
// a temporary file the content stays in the skeleton, as any other string.
void upload_scanner::start_spooling() {
    spooling_ = spooled_.open();
    if (!spooling_) {
        place_ = place::string;
        return;
    }
    decode_kept_text(skeleton_.data() + string_start_, skeleton_.size() - string_start_);
    skeleton_.resize(string_start_);
    append(SPOOL_PLACEHOLDER.data(), SPOOL_PLACEHOLDER.size());
    place_ = place::spooling;
}

// Kept text holds content bytes and whole content escapes only.
void upload_scanner::decode_kept_text(const char* text, std::size_t size) {
    while (size > 0) {
        const std::size_t run = content_run(text, size);
        spooling_->decode(text, run);
        text += run;
        size -= run;
        if (size < 2)
            break;
        // A backslash and its escape.
        if (text[1] == '/')
            spooling_->decode(text + 1, 1);
        text += 2;
        size -= 2;
    }
}

void upload_scanner::give_up_spooling() {
    spooled_.add(string_start_, std::move(spooling_));
    place_ = place::string;
}

void upload_scanner::append(const char* data, std::size_t size) {
    skeleton_.insert(skeleton_.end(), data, data + size);
}

}  // namespace bridge
