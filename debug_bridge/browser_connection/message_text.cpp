/*
 * Turns a message's bytes into UTF-8 in two steps: detect picks the encoding from the length and
 * the first bytes, then from_utf16 or from_utf32 reads the rest unit by unit and appends each code
 * point as UTF-8. Bytes taken as UTF-8 are copied as they stand, less a byte-order mark. Both
 * public functions rely on the same detect, so their answers about one message agree.
 */
#include "message_text.h"

#include <cstdint>
#include <stdexcept>

namespace bridge {

namespace {

enum class encoding { utf8, utf8_bom, utf16le, utf16be, utf32le, utf32be };

encoding detect(std::string_view b) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    const auto starts = [&](std::string_view prefix) {
        return b.substr(0, prefix.size()) == prefix;
    };
    using namespace std::string_view_literals;
    // The UTF-32 marks are tried before the UTF-16 ones because ff fe 00 00 also starts with ff
    // fe. The sv suffix keeps the zero bytes, at which a plain C string would end.
    if (starts("\x00\x00\xfe\xff"sv))
        return encoding::utf32be;
    if (starts("\xff\xfe\x00\x00"sv))
        return encoding::utf32le;
    if (starts("\xfe\xff"sv))
        return encoding::utf16be;
    if (starts("\xff\xfe"sv))
        return encoding::utf16le;
    if (starts("\xef\xbb\xbf"sv))
        return encoding::utf8_bom;
    // Without a mark, the zeros around a leading ASCII character tell the encodings apart: '{' is
    // 7b 00 followed by a nonzero byte in UTF-16LE, 7b 00 00 00 in UTF-32LE, and 00 7b in
    // UTF-16BE.
    if (b.size() >= 4) {
        if (at(0) == 0)
            return at(1) != 0 ? encoding::utf16be : encoding::utf32be;
        if (at(1) == 0)
            return (at(2) != 0 || at(3) != 0) ? encoding::utf16le : encoding::utf32le;
    } else if (b.size() == 2) {
        if (at(0) == 0)
            return encoding::utf16be;
        if (at(1) == 0)
            return encoding::utf16le;
    }
    return encoding::utf8;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Takes the bytes from most to least significant, so in little-endian order it starts at the far
// end: 3d d8 gives 0xd83d. The caller makes sure that `width` bytes remain at `i`.
std::uint32_t read_unit(std::string_view b, std::size_t i, int width, bool little) {
    std::uint32_t v = 0;
    for (int k = 0; k < width; ++k) {
        const auto byte = static_cast<unsigned char>(b[i + (little ? width - 1 - k : k)]);
        v = (v << 8) | byte;
    }
    return v;
}

std::string from_utf16(std::string_view b, bool little, std::size_t start) {
    if ((b.size() - start) % 2 != 0)
        throw std::runtime_error("truncated UTF-16 data");
    std::string out;
    out.reserve((b.size() - start) / 2);
    for (std::size_t i = start; i < b.size(); i += 2) {
        std::uint32_t unit = read_unit(b, i, 2, little);
        // A high surrogate is joined with the low one after it, if there is one: d83d de00 gives
        // 0x1f600. The extra step of `i` keeps the low half from being read again.
        if (unit >= 0xd800 && unit <= 0xdbff && i + 4 <= b.size()) {
            const std::uint32_t low = read_unit(b, i + 2, 2, little);
            if (low >= 0xdc00 && low <= 0xdfff) {
                unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
                i += 2;
            }
        }
        // A joined pair is at least 0x10000 by now, so what is still in this range is a half
        // without its partner.
        if (unit >= 0xd800 && unit <= 0xdfff)
            throw std::runtime_error("unpaired UTF-16 surrogate");
        append_utf8(out, unit);
    }
    return out;
}

std::string from_utf32(std::string_view b, bool little, std::size_t start) {
    if ((b.size() - start) % 4 != 0)
        throw std::runtime_error("truncated UTF-32 data");
    std::string out;
    out.reserve((b.size() - start) / 4);
    for (std::size_t i = start; i < b.size(); i += 4) {
        const std::uint32_t cp = read_unit(b, i, 4, little);
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            throw std::runtime_error("invalid UTF-32 character");
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace

bool is_utf8_message(std::string_view bytes) {
    const encoding found = detect(bytes);
    return found == encoding::utf8 || found == encoding::utf8_bom;
}

std::string binary_message_to_utf8(std::string_view bytes) {
    switch (detect(bytes)) {
        case encoding::utf8:
            return std::string(bytes);
        case encoding::utf8_bom:
            return std::string(bytes.substr(3));
        case encoding::utf16le:
            // `start` skips the byte-order mark, which would otherwise become a U+FEFF in front of
            // the JSON text.
            return from_utf16(bytes, true, bytes.starts_with("\xff\xfe") ? 2 : 0);
        case encoding::utf16be:
            return from_utf16(bytes, false, bytes.starts_with("\xfe\xff") ? 2 : 0);
        case encoding::utf32le:
            return from_utf32(bytes, true, bytes.size() >= 4 && bytes[0] == '\xff' ? 4 : 0);
        case encoding::utf32be:
            return from_utf32(bytes, false, bytes.size() >= 4 && bytes[2] == '\xfe' ? 4 : 0);
    }
    return std::string(bytes);
}

}  // namespace bridge
