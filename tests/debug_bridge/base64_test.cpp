/*
 * Checks the Base64 decoder by its results on small tables of inputs and on one long text. A
 * helper decodes each input within its own buffer, so every test also covers output that
 * overwrites text already read. One table holds inputs that must decode, including odd padding and
 * characters to skip, and the other holds inputs that must throw. The long test encodes its bytes
 * with code of its own, so it does not depend on an encoder of the bridge.
 */
#include <string>

#include <gtest/gtest.h>

#include "browser_connection/base64.h"

namespace {

// Source and target are the same buffer, which works because four characters give at most three
// bytes. The text is a copy, so the caller's input survives; the returned count cuts off the
// undecoded rest.
std::string decode(std::string text) {
    const std::size_t n = bridge::decode_base64(text.data(), text.size(), text.data());
    text.resize(n);
    return text;
}

struct decode_case {
    const char* name;
    std::string input;
    std::string expected;
};

class Base64Decodes : public testing::TestWithParam<decode_case> {};

TEST_P(Base64Decodes, InPlace) {
    EXPECT_EQ(decode(GetParam().input), GetParam().expected);
}

// In "Z=g==" the first pad follows a single character, which cannot make a byte, so it is skipped
// and "Zg==" remains. In "Zm8=Zg" the pad completes the group, and the unfinished "Zg" behind it
// is ignored instead of failing. Each line of 76 characters gives 57 bytes, hence the 114 zeros.
INSTANTIATE_TEST_SUITE_P(
    Rules, Base64Decodes,
    testing::Values(decode_case{"empty", "", ""}, decode_case{"rfc_f", "Zg==", "f"},
                    decode_case{"rfc_fo", "Zm8=", "fo"},
                    decode_case{"rfc_foobar", "Zm9vYmFy", "foobar"},
                    decode_case{"plus_and_slash", "+/+/", "\xfb\xff\xbf"},
                    decode_case{"line_breaks_every_76",
                                std::string(76, 'A') + "\r\n" + std::string(76, 'A') + "\n",
                                std::string(114, '\0')},
                    decode_case{"blanks_and_url_alphabet_skipped", "Zm9v -_YmFy", "foobar"},
                    decode_case{"data_after_padding_ignored", "Zg==Zm9v", "f"},
                    decode_case{"single_pad_completes_three", "Zm8=Zg", "fo"},
                    decode_case{"pad_not_completing_is_skipped", "Z=g==", "f"},
                    decode_case{"pad_at_group_start_skipped", "=Zm9v", "foo"},
                    decode_case{"binary_bytes", "AAEC/w==", std::string("\x00\x01\x02\xff", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

struct failure_case {
    const char* name;
    std::string input;
};

class Base64Rejects : public testing::TestWithParam<failure_case> {};

TEST_P(Base64Rejects, Throws) {
    EXPECT_THROW(decode(GetParam().input), bridge::base64_error);
}

// A group left open at the end fails, whether it holds one, two or three characters, and so does
// "Zg=", where two characters need two pads. Bytes outside ASCII fail even after the padding,
// where ordinary data would be ignored.
INSTANTIATE_TEST_SUITE_P(Rules, Base64Rejects,
                         testing::Values(failure_case{"one_char_over", "Zm9vY"},
                                         failure_case{"two_unpadded", "Zm9vYm"},
                                         failure_case{"three_unpadded", "Zm9vYmE"},
                                         failure_case{"single_pad_too_few", "Zg="},
                                         failure_case{"non_ascii", "Zm9v\xc3\xa9"},
                                         failure_case{"non_ascii_after_padding", "Zg==\xc3\xa9"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, LargeInputRoundTripsEveryByteValue) {
    std::string bytes;
    // As 7 and 256 share no factor, any 256 steps in a row give every byte value once. The length
    // is a multiple of 3, so the encoder below needs no padding and never reads past the end.
    for (int i = 0; i < 3 * 1000; ++i)
        bytes += static_cast<char>((i * 7) & 0xff);
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte from 0x80 up would become negative and set
        // the higher bits of the group too.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += alphabet[(v >> 6) & 63];
        text += alphabet[v & 63];
        // The last group of each 57 bytes starts at offset 54, so a line break follows every 76
        // characters.
        if (i % 57 == 54)
            text += "\n";
    }
    EXPECT_EQ(decode(text), bytes);
}

}  // namespace
