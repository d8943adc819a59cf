// The decoder of JSON string escapes: it gives the text the JSON reader gives for the same string,
// in place as well as into another buffer, and tells a lone surrogate (which the reader refuses)
// instead of failing.
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "browser_connection/json_text.h"

namespace {

struct escape_case {
    const char* name;
    std::string body;  // between the quotes, as the message holds it
    std::string text;
    bool lone_surrogate;
};

void PrintTo(const escape_case& c, std::ostream* os) {
    *os << c.body;
}

class UnescapeJson : public testing::TestWithParam<escape_case> {};

TEST_P(UnescapeJson, GivesTheReadersText) {
    const escape_case& c = GetParam();
    std::string out(c.body.size(), '\0');
    const bridge::unescaped_text decoded = bridge::unescape_json(c.body, out.data());
    EXPECT_EQ(out.substr(0, decoded.size), c.text);
    EXPECT_EQ(decoded.lone_surrogate, c.lone_surrogate);

    std::string in_place = c.body;
    const bridge::unescaped_text again = bridge::unescape_json(in_place, in_place.data());
    EXPECT_EQ(in_place.substr(0, again.size), c.text) << "in place";

    // The reader of the messages agrees: the same text, or a refusal of a lone surrogate.
    simdjson::ondemand::parser parser;
    const simdjson::padded_string json("\"" + c.body + "\"");
    simdjson::ondemand::document doc = parser.iterate(json);
    std::string_view read;
    const simdjson::error_code error = doc.get_string().get(read);
    if (c.lone_surrogate) {
        EXPECT_EQ(error, simdjson::STRING_ERROR);
    } else {
        ASSERT_EQ(error, simdjson::SUCCESS);
        EXPECT_EQ(std::string(read), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, UnescapeJson,
    testing::Values(escape_case{"none", "plain text", "plain text", false},
                    escape_case{"empty", "", "", false},
                    escape_case{"short_escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t", false},
                    escape_case{"between_text", R"(a\nb\/c)", "a\nb/c", false},
                    escape_case{"nul", R"(x\u0000y)", std::string("x\0y", 3), false},
                    escape_case{"one_byte", R"(\u0041)", "A", false},
                    escape_case{"two_bytes_upper_hex", R"(\u00E9)", "\xc3\xa9", false},
                    escape_case{"three_bytes", R"(\u20ac)", "\xe2\x82\xac", false},
                    escape_case{"surrogate_pair", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80", false},
                    escape_case{"highest_pair", R"(\udbff\udfff)", "\xf4\x8f\xbf\xbf", false},
                    escape_case{"raw_utf8_kept", "caf\xc3\xa9", "caf\xc3\xa9", false},
                    escape_case{"lone_low", R"(a\udc00b)",
                                "a\xef\xbf\xbd"
                                "b",
                                true},
                    escape_case{"high_at_the_end", R"(\ud800)", "\xef\xbf\xbd", true},
                    escape_case{"high_then_text", R"(\ud800x)", "\xef\xbf\xbdx", true},
                    escape_case{"high_then_other_escape", R"(\ud800\u0041)",
                                "\xef\xbf\xbd"
                                "A",
                                true},
                    escape_case{"two_highs", R"(\ud800\ud800)", "\xef\xbf\xbd\xef\xbf\xbd", true},
                    escape_case{"high_then_escaped_backslash", R"(\ud800\\u)", "\xef\xbf\xbd\\u",
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
