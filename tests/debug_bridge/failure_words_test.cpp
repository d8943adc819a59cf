// Plain words for what GDB and the debugger server print: each sign counts only as whole words,
// only in the records its author writes and, for the connection's signs, only in the answer to
// the connection.

#include "debugger_connection/failure_words.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace bridge;
using bridge::gdb_mi::parse_record;
using ::testing::HasSubstr;

std::vector<gdb_mi::record> records_of(const std::vector<std::string>& lines) {
    std::vector<gdb_mi::record> records;
    for (const auto& line : lines)
        records.push_back(parse_record(line));
    return records;
}

struct words_case {
    const char* name;
    words_from where;
    std::vector<std::string> lines;
    const char* expected;  // a piece of the words, or nullptr for none
};

class PlainWords : public testing::TestWithParam<words_case> {};

TEST_P(PlainWords, NameTheSituationOnlyWhereItsSignIsCarried) {
    const auto words = plain_words(records_of(GetParam().lines), GetParam().where, "/deps");
    if (GetParam().expected == nullptr) {
        EXPECT_EQ(words, std::nullopt);
    } else {
        ASSERT_TRUE(words.has_value());
        EXPECT_THAT(*words, HasSubstr(GetParam().expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signs, PlainWords,
    testing::Values(
        words_case{
            "refused_connection",
            words_from::connect,
            {R"(&":3333: Connection refused.\n")", R"(1^error,msg=":3333: Connection refused.")"},
            "no debugger server listens on port 3333"},
        words_case{"windows_error_code",
                   words_from::connect,
                   {R"(1^error,msg=":3333: No connection could be made (error 10061).")"},
                   "no debugger server listens"},
        // A line number is no error code, and no connection was being made.
        words_case{"digits_of_a_line",
                   words_from::action,
                   {R"(&"No line 10061 in file \"main.c\".\n")"},
                   "GDB found no code there"},
        words_case{"digits_inside_a_longer_number",
                   words_from::connect,
                   {R"(1^error,msg="bad value 100610")"},
                   nullptr},
        words_case{"refusal_words_outside_a_connect",
                   words_from::action,
                   {R"(1^error,msg="Connection refused.")"},
                   nullptr},
        // Taken and closed at once: no chip, another debugger, or no server at all.
        words_case{"closed_at_connect",
                   words_from::connect,
                   {R"(1^error,msg="Remote connection closed")"},
                   "or it serves another debugger already"},
        // GDB reads main.elf again as it connects: a damaged image is no server's fault.
        words_case{
            "image_damaged_at_connect",
            words_from::connect,
            {R"(1^error,msg="\"/p/debug/main.elf\": not in executable format: file format not recognized")"},
            "main.elf in the debug folder is no ELF image"},
        words_case{
            "reset_at_connect",
            words_from::connect,
            {R"(1^error,msg="Remote communication error.  Target disconnected.: Connection reset by peer.")"},
            "or it serves another debugger already"},
        words_case{"closed_during_an_action",
                   words_from::action,
                   {R"(1^error,msg="Remote connection closed")"},
                   "was lost"},
        words_case{"server_words_in_its_lines",
                   words_from::action,
                   {R"(@"Error: Target not examined yet\n")", R"(1^error,msg="failed")"},
                   "could not reach the chip"},
        // A page's own text reaches GDB's console stream, never the server's or GDB's log.
        words_case{"server_words_in_the_console",
                   words_from::action,
                   {R"(~"$1 = \"Target not examined yet\"\n")", "1^done"},
                   nullptr},
        words_case{"server_words_in_gdbs_message",
                   words_from::action,
                   {R"(1^error,msg="No symbol \"auto_probe failed\" in current context.")"},
                   nullptr},
        words_case{"server_pieces_join",
                   words_from::action,
                   {R"(@"Error: JTAG scan chain ")", R"(@"interrogation failed: all ones\n")"},
                   "the chip does not answer on the JTAG wires"},
        words_case{
            "hardware_breakpoints",
            words_from::action,
            {R"(&"Cannot insert hardware breakpoint 3.\n")", R"(5^error,msg="Command aborted.")"},
            "the chip has 2 hardware breakpoints"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlainWordsEcho, GdbsEchoOfACommandShowsNoSituation) {
    auto echo = parse_record(R"(&"print \"Remote connection closed\"\n")");
    echo.kind = gdb_mi::KIND_ECHO;
    EXPECT_EQ(plain_words({echo}, words_from::action, "/deps"), std::nullopt);
    EXPECT_EQ(plain_words({echo}, words_from::connect, "/deps"), std::nullopt);
}

}  // namespace
