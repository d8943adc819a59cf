#include <gtest/gtest.h>

#include "browser_connection/json_reply.h"

namespace {

using bridge::reply;

struct reply_case {
    const char* name;
    reply input;
    std::string expected;
};

class ReplyText : public testing::TestWithParam<reply_case> {};

TEST_P(ReplyText, ByteForByte) {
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
        reply_case{"slash_kept",
                   {"main.c/12", std::string("a/b")},
                   R"({"status": "main.c/12", "lineNumber": "a/b"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
