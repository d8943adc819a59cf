#pragma once

// The one JSON reply to each message of the page.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bridge {

// A source line as GDB reports it (text), or the integer 1 when there is none.
using line_number = std::variant<int, std::string>;

// One reply to the browser page.
struct reply {
    std::string status;
    std::optional<line_number> lineNumber;
    // GDB's words for the action, for a page that asked for them ("output": true); an addition
    // of this bridge that no other reply carries.
    std::optional<std::string> output = std::nullopt;
};

inline constexpr std::string_view GENERIC_ERROR_STATUS =
    "Unable to process request. Please check your device connections before trying again";

// The reply as the page expects it, byte for byte: {"status": "...", "lineNumber": ...}, then
// "output" when it is set, with ", " and ": " as separators and every non-printable or non-ASCII
// character escaped.
std::string write_reply(const reply& r);

// A JSON string literal with ASCII-only escapes (lower-case hex, surrogate pairs).
// Invalid UTF-8 bytes are written as U+FFFD so the reply stays valid JSON.
std::string json_quote(std::string_view utf8);

}  // namespace bridge
