/*
 * Turns Base64 characters into bytes through a 256-entry table that sorts each input byte into a
 * value from 0 to 63, a character to skip, a pad or a non-ASCII byte. feed() may be called
 * repeatedly and keeps its place in a group of four in the members, so finish() has to follow the
 * last call to catch a group left open. decode_base64() runs that sequence for a text held whole.
 */
#include "base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace bridge {

namespace {

// These three markers lie above the largest alphabet value, 63, and all have bit 64 set, which the
// fast path in feed() relies on.
constexpr std::uint8_t kSkip = 64;
constexpr std::uint8_t kPad = 65;
constexpr std::uint8_t kNonAscii = 66;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    // Zero is the value of 'A', so entries must not keep their initial zero.
    for (auto& entry : table)
        entry = kSkip;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    table['='] = kPad;
    for (int i = 128; i < 256; ++i)
        table[i] = kNonAscii;
    return table;
}

constexpr auto kTable = make_table();

[[noreturn]] void throw_non_ascii() {
    throw base64_error("the file content holds a character that is not ASCII");
}

}  // namespace

std::size_t base64_decoder::feed(const char* in, std::size_t length, char* out) {
    const auto* src = reinterpret_cast<const unsigned char*>(in);
    auto* dst = reinterpret_cast<unsigned char*>(out);
    std::size_t written = 0;
    std::size_t i = 0;
    if (ended_) {
        // The rest is ignored, but it must still be ASCII.
        for (; i < length; ++i) {
            if (src[i] >= 128)
                throw_non_ascii();
        }
        return 0;
    }
    while (i < length) {
        // Fast path: four alphabet characters at the start of a group.
        if (quad_pos_ == 0 && i + 4 <= length) {
            const std::uint8_t a = kTable[src[i]], b = kTable[src[i + 1]], c = kTable[src[i + 2]],
                               d = kTable[src[i + 3]];
            // One marker is enough to lift the OR to 64 or more; the group then goes through the
            // code below one character at a time.
            if ((a | b | c | d) < 64) {
                const std::uint32_t bits = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                                           (std::uint32_t{c} << 6) | d;
                dst[written] = static_cast<unsigned char>(bits >> 16);
                dst[written + 1] = static_cast<unsigned char>(bits >> 8);
                dst[written + 2] = static_cast<unsigned char>(bits);
                written += 3;
                i += 4;
                continue;
            }
        }
        const std::uint8_t value = kTable[src[i]];
        ++i;
        if (value == kNonAscii)
            throw_non_ascii();
        if (value == kPad) {
            // Pads count only after two or three data characters: "TQ==" ends at 2 + 2, "TWE=" at
            // 3 + 1. Earlier pads are skipped.
            if (quad_pos_ >= 2 && quad_pos_ + ++pads_ >= 4) {
                ended_ = true;
                // With ended_ set, this call only checks the remaining bytes for ASCII and adds 0.
                return written + feed(in + i, length - i, out + written);
            }
            continue;
        }
        if (value == kSkip)
            continue;
        // Data after a lone pad cancels it; otherwise it would count towards a later group and end
        // that one too early.
        pads_ = 0;
        switch (quad_pos_) {
            case 0:
                left_ = value;
                quad_pos_ = 1;
                break;
            case 1:
                // In "TQ==", T is 19 and Q is 16: 19 << 2 | 16 >> 4 gives 77, 'M'.
                dst[written++] = static_cast<unsigned char>((left_ << 2) | (value >> 4));
                left_ = value & 0x0f;
                quad_pos_ = 2;
                break;
            case 2:
                dst[written++] = static_cast<unsigned char>((left_ << 4) | (value >> 2));
                left_ = value & 0x03;
                quad_pos_ = 3;
                break;
            default:
                dst[written++] = static_cast<unsigned char>((left_ << 6) | value);
                quad_pos_ = 0;
                break;
        }
    }
    return written;
}

void base64_decoder::finish() const {
    if (ended_)
        return;
    // A single character carries six bits, too few for a byte, so no padding could complete it.
    if (quad_pos_ == 1) {
        throw base64_error(
            "the file content is not valid Base64: the number of data characters is one more "
            "than a multiple of four");
    }
    if (quad_pos_ != 0)
        throw base64_error("the file content is not valid Base64: incorrect padding");
}

std::size_t decode_base64(const char* in, std::size_t length, char* out) {
    base64_decoder decoder;
    // If this throws, the bytes decoded so far remain in `out`.
    const std::size_t written = decoder.feed(in, length, out);
    decoder.finish();
    return written;
}

}  // namespace bridge
