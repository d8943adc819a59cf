/*
 * Copies the text byte by byte, replacing control characters and backslashes with escapes; bytes
 * from 0x80 up pass unchanged, so UTF-8 stays readable.
 */
#include "log_text.h"

#include <cstdio>

namespace bridge {

std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes would be negative, fall below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    // Backslash, x, two hex digits and the terminating zero.
                    char escape[5];
                    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace bridge
