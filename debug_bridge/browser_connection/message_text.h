#pragma once

// The text of a binary WebSocket message in the encoding JSON readers detect.

#include <string>
#include <string_view>

namespace bridge {

// JSON text from the bytes of a binary WebSocket message: UTF-8 unless a byte-order mark or
// the zero bytes among the first four bytes show UTF-16 or UTF-32 (as JSON readers detect it).
// Throws std::runtime_error when the bytes are not valid in the detected encoding.
std::string binary_message_to_utf8(std::string_view bytes);

// Whether binary_message_to_utf8 reads `bytes` as UTF-8 (with or without a byte-order mark), which
// their first four bytes decide: then its JSON structure can be followed in the bytes themselves.
bool is_utf8_message(std::string_view bytes);

}  // namespace bridge
