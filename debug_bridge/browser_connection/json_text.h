#pragma once

// The text of a JSON string: its escapes decoded. The one decoder of escapes in the bridge, for
// the members the dispatch reads and the file contents the upload decodes in place.

#include <cstddef>
#include <string_view>

namespace bridge {

// What decoding a string's escapes gave.
struct unescaped_text {
    std::size_t size = 0;  // bytes written
    // An escape named one half of a UTF-16 surrogate pair without the other (written as U+FFFD):
    // JSON readers refuse such a string as text.
    bool lone_surrogate = false;
};

// Decodes the escapes of `body`, the text between a JSON string's quotes, into UTF-8 at `out`,
// which must hold body.size() bytes and may be body.data(): the output never overtakes the input.
// The body must have passed the document check (every backslash starts a valid escape).
unescaped_text unescape_json(std::string_view body, char* out);

}  // namespace bridge
