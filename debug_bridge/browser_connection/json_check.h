#pragma once

// The check of a whole JSON document. The reader is lazy, so the walk that reads a message checks
// every value on the way and the end of the document after it, before anything is acted on: a
// message that is not one valid JSON document must change nothing.

#include <stdexcept>
#include <string_view>

#include <simdjson.h>

namespace bridge {

// What is wrong with the document, in words for the log.
class json_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The check of one message's document, made value by value as a walk passes them. Its methods
// throw json_error, or simdjson's error for what its reader finds.
class document_check {
  public:
    // `message_end`: one past the last byte of the message.
    explicit document_check(const char* message_end) : message_end_(message_end) {}

    // Checks one value and everything in it (strings with their escapes and control characters,
    // numbers, literals, nesting), reading it to its end.
    void check_value(simdjson::ondemand::value value);

    // Checks a value whose type is string as check_value does and returns the text between its
    // quotes, escapes not decoded, inside the message.
    std::string_view check_string(simdjson::ondemand::value& value);

    // After the document's value has been walked: checks that nothing follows it.
    void check_nothing_follows(simdjson::ondemand::document& doc);

    // Whether the walk has passed a string value followed by a colon. The reader skips such a
    // string as if it were a key, together with the rest of its container, so the check passes
    // over it; the message's structure cannot be read all the same.
    bool found_misplaced_colon() const { return misplaced_colon_; }

  private:
    template <typename Value>
    void validate_value(Value&& value);
    template <typename Value>
    std::string_view validate_string(Value&& value);

    const char* message_end_;
    bool misplaced_colon_ = false;
};

}  // namespace bridge
