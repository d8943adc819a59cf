/*
 * Pins the exact JSON text that write_reply makes from a reply: member order, spacing, and how
 * strings are escaped. Each row of the table pairs a reply with its text, and the one
 * parameterized test compares the two as plain strings, without parsing.
 */
#include <gtest/gtest.h>

#include "browser_connection/json_reply.h"

namespace {

using bridge::reply;

struct reply_case {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // Built in order from status, line and output. The line is absent, a number or a string, and
    // its type decides the quotes: 1 gives 1, "42" gives "42".
    reply input;
    std::string expected;
};

class ReplyText : public testing::TestWithParam<reply_case> {};

TEST_P(ReplyText, ByteForByte) {
    // Equivalent JSON isn't enough: a lost space after a colon or upper-case hex digits would fail
    // here.
    EXPECT_EQ(bridge::write_reply(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReplyText,
    testing::Values(
        reply_case{"status_only",
                   {"no elf file found", std::nullopt},
                   R"({"status": "no elf file found"})"},
        reply_case{"integer_line",
                   {"Target Halted", 1},
                   R"({"status": "Target Halted", "lineNumber": 1})"},
        reply_case{"text_line",
                   {"Breakpoint Hit", std::string("42")},
                   R"({"status": "Breakpoint Hit", "lineNumber": "42"})"},
        reply_case{"empty_status", {"", 1}, R"({"status": "", "lineNumber": 1})"},
        reply_case{"quote_and_backslash", {"a\"b\\c", std::nullopt}, R"({"status": "a\"b\\c"})"},
        reply_case{"short_escapes", {"\n\r\t\b\f", std::nullopt}, R"({"status": "\n\r\t\b\f"})"},
        reply_case{"other_controls_lower_hex",
                   {"\x01\x1f\x7f", std::nullopt},
                   R"({"status": "\u0001\u001f\u007f"})"},
        reply_case{"non_ascii",
                   {"caf\xc3\xa9 \xe2\x82\xac", std::nullopt},
                   R"({"status": "caf\u00e9 \u20ac"})"},
        reply_case{"beyond_bmp_as_pair",
                   {"\xf0\x9f\x98\x80", std::nullopt},
                   R"({"status": "\ud83d\ude00"})"},
        reply_case{"invalid_utf8_replaced", {"a\xff", std::nullopt}, R"({"status": "a\ufffd"})"},
        // GDB's words come last, only when set; an empty answer is still a member.
        reply_case{"output_after_line",
                   {"", 1, std::string("$1 = 42\n")},
                   R"({"status": "", "lineNumber": 1, "output": "$1 = 42\n"})"},
        reply_case{"output_without_line",
                   {"Unable to process request", std::nullopt, std::string("Error: x\n\"y\"\n")},
                   R"({"status": "Unable to process request", "output": "Error: x\n\"y\"\n"})"},
        reply_case{"output_empty",
                   {"no elf file found", std::nullopt, std::string()},
                   R"({"status": "no elf file found", "output": ""})"},
        reply_case{"output_tab_and_invalid_byte",
                   {"", 1, std::string("0x0:\t0x01\xff")},
                   R"({"status": "", "lineNumber": 1, "output": "0x0:\t0x01\ufffd"})"},
        reply_case{"slash_kept",
                   {"main.c/12", std::string("a/b")},
                   R"({"status": "main.c/12", "lineNumber": "a/b"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
