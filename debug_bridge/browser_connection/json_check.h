#pragma once

// The check of a whole JSON document. The reader is lazy, so a message is walked once before
// anything is acted on: a message that is not one valid JSON document must change nothing.

#include <stdexcept>
#include <string_view>

#include <simdjson.h>

namespace bridge {

// What is wrong with the document, in words for the log.
class json_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Walks the whole document (strings with their escapes and control characters, numbers,
// nesting) and checks that nothing follows it, then rewinds it for the reader. Throws
// json_error, or simdjson's error for what its reader finds.
void check_json_document(simdjson::ondemand::document& doc);

// The text between the quotes of a raw JSON string token; throws json_error when there is none.
std::string_view string_body(std::string_view raw_token);

}  // namespace bridge
