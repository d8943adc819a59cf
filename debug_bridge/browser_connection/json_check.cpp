/*
 * Checks the raw text of JSON values while the on-demand reader walks them, since that reader does
 * not fully validate what it passes over. Objects and arrays are walked recursively down to their
 * strings, numbers and literals, and the first violation ends the walk with an exception. A
 * misplaced colon is the exception to this: it is only noted, for the caller to ask about later.
 * The check for trailing data belongs last, once the document's value has been consumed.
 */
#include "json_check.h"

namespace bridge {

namespace od = simdjson::ondemand;

namespace {

// The text between the quotes of a raw JSON string token, which carries the whitespace after it.
std::string_view string_body(std::string_view raw_token) {
    while (!raw_token.empty() && (raw_token.back() == ' ' || raw_token.back() == '\t' ||
                                  raw_token.back() == '\n' || raw_token.back() == '\r')) {
        raw_token.remove_suffix(1);
    }
    // The size test matters for a token that is a single quote, which would pass as both its own
    // front and back.
    if (raw_token.size() < 2 || raw_token.front() != '"' || raw_token.back() != '"') {
        throw json_error("the message is not valid JSON (malformed string)");
    }
    return raw_token.substr(1, raw_token.size() - 2);
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks escapes and control characters of a raw string body; returns whether it has escapes.
bool check_string_body(std::string_view body) {
    bool escaped = false;
    const char* p = body.data();
    const char* end = p + body.size();
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20)
            throw json_error("the message is not valid JSON (control character in a string)");
        if (c != '\\') {
            ++p;
            continue;
        }
        escaped = true;
        if (p + 1 >= end)
            throw json_error("the message is not valid JSON (bad escape)");
        const char e = p[1];
        if (e == 'u') {
            if (p + 6 > end || !is_hex(p[2]) || !is_hex(p[3]) || !is_hex(p[4]) || !is_hex(p[5])) {
                throw json_error("the message is not valid JSON (bad \\u escape)");
            }
            p += 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
            p += 2;
        } else {
            throw json_error("the message is not valid JSON (bad escape)");
        }
    }
    return escaped;
}

// Follows the JSON number grammar from left to right; whatever is left over at the end makes the
// number bad. For example, -0.5e+3 is consumed whole, while 1. fails for want of a digit after the
// point.
void check_number(std::string_view token) {
    while (!token.empty() &&
           std::string_view(" \t\r\n").find(token.back()) != std::string_view::npos) {
        token.remove_suffix(1);
    }
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < token.size() && token[i] == '-')
        ++i;
    // A leading zero stands alone: in 01 the index stops at 1, no point or exponent follows, and
    // the final length test refuses it.
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        throw json_error("the message is not valid JSON (bad number)");
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0)
            throw json_error("the message is not valid JSON (bad number)");
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (digits() == 0)
            throw json_error("the message is not valid JSON (bad number)");
    }
    if (i != token.size())
        throw json_error("the message is not valid JSON (bad number)");
}

}  // namespace

template <typename Value>
std::string_view document_check::validate_string(Value&& value) {
    const std::string_view token = value.raw_json_token();
    const std::string_view body = string_body(token);
    check_string_body(body);
    // The token runs up to the next one.
    const char* const next = token.data() + token.size();
    // A colon right after a string value, as in ["a":1], is noted here. Member names do not come
    // through this function, so their own colons are not counted. The bound keeps the padding
    // after the message from being taken for part of it.
    if (next < message_end_ && *next == ':')
        misplaced_colon_ = true;
    return body;
}

template <typename Value>
void document_check::validate_value(Value&& value) {
    switch (value.type()) {
        case od::json_type::object:
            for (auto field : value.get_object()) {
                // Converting the name to a view makes the reader decode it, so a bad escape in a
                // name throws even though the text is not used.
                std::string_view key = field.unescaped_key();
                (void)key;
                validate_value(field.value());
            }
            break;
        case od::json_type::array:
            for (auto element : value.get_array())
                validate_value(element.value());
            break;
        case od::json_type::string:
            validate_string(value);
            break;
        case od::json_type::number:
            check_number(value.raw_json_token());
            break;
        case od::json_type::boolean:
            (void)bool(value.get_bool());
            break;
        case od::json_type::null:
            // The reader tells the type from the first character alone, so a misspelt null gets
            // this far and is refused here.
            if (!value.is_null())
                throw json_error("the message is not valid JSON");
            break;
    }
}

void document_check::check_value(od::value value) {
    validate_value(value);
}

// The view returned points into the message with its escapes still undecoded, which lets the
// caller work out offsets and decode in place.
std::string_view document_check::check_string(od::value& value) {
    return validate_string(value);
}

void document_check::check_nothing_follows(od::document& doc) {
    // Out of bounds is the wanted outcome: the reader has no token left. With {} 1 it would still
    // stand at the 1, and the message fails.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
        throw json_error("the message is not valid JSON (extra data after the document)");
}

}  // namespace bridge
