#include "json_text.h"

#include <cstdint>
#include <cstring>

namespace bridge {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// The four hex digits of a \u escape whose backslash is at `at`.
std::uint32_t code_unit(std::string_view body, std::size_t at) {
    std::uint32_t unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k)
        unit = (unit << 4) | static_cast<std::uint32_t>(hex_digit(body[k]));
    return unit;
}

char* append_utf8(char* out, std::uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xc0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xe0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *out++ = static_cast<char>(0xf0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out++ = static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

// The code point of the \u escape at `i`, advancing `i` past what it used. A high surrogate takes
// the low one right after it, as JSON readers pair them; a surrogate without its other half gives
// U+FFFD and sets `lone`.
std::uint32_t unicode_escape(std::string_view body, std::size_t& i, bool& lone) {
    const std::uint32_t unit = code_unit(body, i);
    i += 6;
    if (unit >= 0xdc00 && unit <= 0xdfff) {
        lone = true;
        return 0xfffd;
    }
    if (unit < 0xd800 || unit > 0xdbff)
        return unit;
    if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') {
        lone = true;
        return 0xfffd;
    }
    const std::uint32_t low = code_unit(body, i);
    if (low < 0xdc00 || low > 0xdfff) {
        lone = true;
        return 0xfffd;
    }
    i += 6;
    return 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
}

char simple_escape(char e) {
    switch (e) {
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return e;  // '"', '\\' and '/' stand for themselves
    }
}

}  // namespace

unescaped_text unescape_json(std::string_view body, char* out) {
    unescaped_text result;
    char* const start = out;
    std::size_t i = 0;
    while (i < body.size()) {
        const std::size_t backslash = body.find('\\', i);
        const std::size_t plain =
            (backslash == std::string_view::npos ? body.size() : backslash) - i;
        // memmove: in place, the output may lie on the input.
        std::memmove(out, body.data() + i, plain);
        out += plain;
        i += plain;
        if (i == body.size())
            break;
        if (body[i + 1] == 'u') {
            out = append_utf8(out, unicode_escape(body, i, result.lone_surrogate));
        } else {
            *out++ = simple_escape(body[i + 1]);
            i += 2;
        }
    }
    result.size = static_cast<std::size_t>(out - start);
    return result;
}

}  // namespace bridge
