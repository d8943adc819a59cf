/*
 * Builds the reply text piece by piece in one std::string. write_reply lays out the object and
 * passes each text through json_quote, which walks its input with next_code_point and writes each
 * character as a short escape, as itself or through append_u_escape. Calls share nothing; the
 * walk's only state is the index that next_code_point moves forward.
 */
#include "json_reply.h"

#include <cstdint>
#include <cstdio>

namespace bridge {

namespace {

// `unit` must fit in 16 bits: backslash, u, four digits and the terminator take 7 of the 8 bytes,
// and a JSON escape has exactly four digits.
void append_u_escape(std::string& out, std::uint32_t unit) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
    out += buffer;
}

// Decodes one UTF-8 sequence at `i`; returns U+FFFD and advances one byte when it is invalid.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this length; a result below it is an overlong form, such
    // as c0 80 for zero, and is refused.
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xe0) == 0xc0) {
        extra = 1, cp = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        extra = 2, cp = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return 0xfffd;
    }
    // The sequence would run past the end. Only the lead byte is consumed, so a final e2 82 gives
    // two U+FFFD.
    if (i + extra >= s.size()) {
        ++i;
        return 0xfffd;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xc0) != 0x80) {
            ++i;
            return 0xfffd;
        }
        cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < minimum || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return 0xfffd;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

}  // namespace

std::string json_quote(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::uint32_t cp = next_code_point(utf8, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (cp >= 0x20 && cp < 0x7f) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x10000) {
                    append_u_escape(out, cp);
                } else {
                    const std::uint32_t v = cp - 0x10000;
                    append_u_escape(out, 0xd800 | (v >> 10));
                    append_u_escape(out, 0xdc00 | (v & 0x3ff));
                }
        }
    }
    out += '"';
    return out;
}

std::string write_reply(const reply& r) {
    std::string out = "{\"status\": " + json_quote(r.status);
    if (r.lineNumber) {
        out += ", \"lineNumber\": ";
        // The variant's type decides the quotes: an int is written bare, a text as a JSON string
        // even when it holds only digits.
        if (const int* number = std::get_if<int>(&*r.lineNumber)) {
            out += std::to_string(*number);
        } else {
            out += json_quote(std::get<std::string>(*r.lineNumber));
        }
    }
    if (r.output)
        out += ", \"output\": " + json_quote(*r.output);
    out += '}';
    return out;
}

}  // namespace bridge
