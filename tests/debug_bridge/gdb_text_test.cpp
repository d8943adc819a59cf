// Text written to GDB and read from it: in the ANSI code page for a GDB for Windows, refusing
// (and naming) a character that the code page lacks rather than letting a '?' or a look-alike
// reach GDB; untouched where GDB takes bytes as they are (code page 0).

#include <string>

#include <gtest/gtest.h>

#include "debugger_connection/gdb_text.h"

namespace {

using bridge::gdb_text::from_code_page;
using bridge::gdb_text::to_code_page;
using bridge::gdb_text::unreadable_text;

TEST(GdbTextUnchanged, CodePageZeroPassesEveryByte) {
    const std::string bytes = "break C:/Users/J\xc3\xb6rg/\xd0\xb6/main.c:21 \xff\x80";
    EXPECT_EQ(to_code_page(bytes, 0), bytes);
    EXPECT_EQ(from_code_page(bytes, 0), bytes);
    EXPECT_FALSE(bridge::gdb_text::first_unreadable(bytes, 0));
}

#ifdef _WIN32

struct convertible_case {
    const char* label;
    std::string utf8;
    unsigned code_page;
    std::string converted;
};

void PrintTo(const convertible_case& value, std::ostream* out) {
    *out << value.label;
}

class GdbTextConvertible : public testing::TestWithParam<convertible_case> {};

TEST_P(GdbTextConvertible, ReachesGdbInItsCodePageAndComesBack) {
    const convertible_case& c = GetParam();
    EXPECT_EQ(to_code_page(c.utf8, c.code_page), c.converted);
    EXPECT_EQ(from_code_page(c.converted, c.code_page), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    CodePages, GdbTextConvertible,
    testing::Values(convertible_case{"ascii", "target extended-remote :3333", 1252,
                                     "target extended-remote :3333"},
                    convertible_case{"latin_letter", "break C:/Users/J\xc3\xb6rg/fw/main.c:21",
                                     1252, "break C:/Users/J\xf6rg/fw/main.c:21"},
                    // Not at its Unicode number: a Latin-1 shortcut would get it wrong.
                    convertible_case{"euro_sign", "\xe2\x82\xac", 1252, "\x80"},
                    convertible_case{"cyrillic", "\xd0\xb6", 1251, "\xe6"},
                    convertible_case{"double_byte", "\xe6\x97\xa5\xe6\x9c\xac", 932,
                                     "\x93\xfa\x96\x7b"},
                    convertible_case{"utf8_code_page", "\xd0\xb6 \xf0\x9f\x98\x80", 65001,
                                     "\xd0\xb6 \xf0\x9f\x98\x80"}));

struct unreadable_case {
    const char* label;
    std::string utf8;
    unsigned code_page;
    std::string named;
};

void PrintTo(const unreadable_case& value, std::ostream* out) {
    *out << value.label;
}

class GdbTextUnreadable : public testing::TestWithParam<unreadable_case> {};

TEST_P(GdbTextUnreadable, IsRefusedNamingTheCharacter) {
    const unreadable_case& c = GetParam();
    try {
        to_code_page(c.utf8, c.code_page);
        ADD_FAILURE() << "converted";
    } catch (const unreadable_text& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(c.named), std::string::npos) << message;
        EXPECT_NE(message.find(std::to_string(c.code_page)), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    CodePages, GdbTextUnreadable,
    testing::Values(unreadable_case{"cyrillic_in_western", "break C:/esp32 \xd0\xb6/main.c:3", 1252,
                                    "\xd0\xb6 (U+0436)"},
                    // Windows' "best fit" would quietly make it an 'a'.
                    unreadable_case{"greek_alpha_no_look_alike", "\xce\xb1", 1252, "U+03B1"},
                    unreadable_case{"outside_the_basic_plane", "x\xf0\x9f\x98\x80", 1252,
                                    "U+1F600"},
                    unreadable_case{"first_of_several", "\xc3\xb6\xd0\xb6\xce\xb1", 1252, "U+0436"},
                    unreadable_case{"not_utf8", "ab\xff", 1252, "invalid UTF-8"},
                    unreadable_case{"truncated_utf8", "ab\xd0", 1251, "invalid UTF-8"},
                    // Code page 932 holds these but writes them 0x95 0x5C and 0x83 0x5C: GDB
                    // would read an escape ("print \"表\"" loses its closing quote).
                    unreadable_case{"backslash_byte_kanji", "print \"\xe8\xa1\xa8\"", 932,
                                    "\xe8\xa1\xa8 (U+8868)"},
                    unreadable_case{"backslash_byte_katakana", "break \xe3\x82\xbd.c:1", 932,
                                    "\xe3\x82\xbd (U+30BD)"}));

TEST(GdbTextDoubleByte, BackslashSecondByteIsSaidToBeTheReason) {
    try {
        to_code_page("\xe8\xa1\xa8", 932);
        ADD_FAILURE() << "converted";
    } catch (const unreadable_text& e) {
        EXPECT_NE(std::string(e.what()).find("backslash"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(bridge::gdb_text::is_double_byte(932));
    EXPECT_FALSE(bridge::gdb_text::is_double_byte(1252));
    // A backslash of its own is no second byte.
    EXPECT_EQ(to_code_page("C:\\fw\\\xe6\x97\xa5.c", 932), "C:\\fw\\\x93\xfa.c");
}

#endif

}  // namespace
