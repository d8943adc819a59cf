// GDB's words for one action: the three streams in order, GDB's echo of the bridge's own command
// lines (known as such by the controller) left out, and a long answer cut at a line end with a line
// that says how much was left.

#include "debugger_connection/action_output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debugger_connection/mi_record.h"

namespace {

using bridge::action_output;
using bridge::gdb_mi::parse_record;

// Holds one run of GDB records and the whole text that must come out of them. A line that begins
// with "echo:" carries the test's own mark, which is cut off before the parser sees the line.
struct output_case {
    const char* name;
    std::vector<std::string> lines;  // GDB's output lines
    std::string expected;
};

class ActionOutput : public testing::TestWithParam<output_case> {};

// The text is compared once, after the last record, so a case checks which records are dropped, in
// what order the rest stand and how pieces join.
TEST_P(ActionOutput, KeepsGdbsWordsInOrder) {
    action_output output;
    for (const auto& line : GetParam().lines) {
        // "echo:" marks a line the controller knew for GDB's echo of a command.
        const bool echo = line.starts_with("echo:");
        // The five characters of "echo:" are dropped here; what remains must be a plain record.
        auto parsed = parse_record(echo ? line.substr(5) : line);
        // An echo and a warning both arrive as "&" records, so the parser cannot tell them apart.
        // The test sets the kind itself, in the controller's place.
        if (echo)
            parsed.kind = bridge::gdb_mi::KIND_ECHO;
        output.add(parsed);
    }
    EXPECT_EQ(output.text(), GetParam().expected);
}

// The first case and log_line_that_is_no_echo_is_kept hold the same "&" record, and only the mark
// decides whether it is dropped. In error_text_kept the message comes from the log stream; the
// ^error record repeats it and must add nothing.
INSTANTIATE_TEST_SUITE_P(
    Streams, ActionOutput,
    testing::Values(
        output_case{"console_answer_without_echo",
                    {"echo:"
                     R"(&"p 6*7\n")",
                     R"(~"$1 = 42\n")", "42^done", "(gdb) "},
                    "$1 = 42\n"},
        output_case{"error_text_kept",
                    {"echo:"
                     R"(&"foo\n")",
                     R"(&"Undefined command: \"foo\".  Try \"help\".\n")",
                     R"(9^error,msg="Undefined command: \"foo\".  Try \"help\".")"},
                    "Undefined command: \"foo\".  Try \"help\".\n"},
        // The server's pieces join into the lines it ended.
        output_case{"target_stream_pieces",
                    {"echo:"
                     R"(&"monitor help\n")",
                     R"(@"  Options: all, none")", R"(@", timestamp")", R"(@"\n")"},
                    "  Options: all, none, timestamp\n"},
        output_case{
            "all_three_in_order",
            {"echo:"
             R"(&"continue &\n")",
             R"(~"Continuing.\n")", "*running,thread-id=\"all\"", R"(@"target halted\n")",
             R"(~"\n")", R"(~"Breakpoint 1, main () at t.c:4\n")",
             "=breakpoint-modified,bkpt={number=\"1\"}", R"(&"warning: slow\n")",
             "*stopped,reason=\"breakpoint-hit\""},
            "Continuing.\ntarget halted\n\nBreakpoint 1, main () at t.c:4\nwarning: slow\n"},
        output_case{"log_line_that_is_no_echo_is_kept", {R"(&"p 6*7\n")"}, "p 6*7\n"},
        output_case{"no_stream_records", {"^done", "(gdb) ", "=thread-created,id=\"1\""}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Wraps text as a console record. Only line breaks are escaped, so a quote or a backslash in the
// text would give a malformed record.
std::string console(const std::string& text) {
    std::string quoted;
    for (const char c : text)
        quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "~\"" + quoted + "\"";
}

// The first two answers take 11 + 9 = 20 bytes, and reaching the limit exactly cuts nothing. The
// next two are left out whole, and their 2 + 3 bytes add up to the 5 in the note.
TEST(ActionOutputLimit, CutsAtTheLastLineEndAndSaysHowMuchWasLeftOut) {
    action_output output(20);
    output.add(parse_record(console("0123456789\n")));  // 11
    output.add(parse_record(console("abcdefgh\n")));    // 20: exactly the limit
    EXPECT_EQ(output.text(), "0123456789\nabcdefgh\n");
    output.add(parse_record(console("x\n")));
    output.add(parse_record(console("yz\n")));
    EXPECT_EQ(output.text(), "0123456789\nabcdefgh\n[5 more bytes of GDB's answer left out]\n");
}

// Ten of the 16 bytes are still free after "first\n", but a part of the second line is not kept:
// all its 25 bytes count as left out.
TEST(ActionOutputLimit, ALinePastTheLimitIsCutBackToTheLastWholeLine) {
    action_output output(16);
    output.add(parse_record(console("first\n")));
    output.add(parse_record(console("second line that is long\n")));
    EXPECT_EQ(output.text(), "first\n[25 more bytes of GDB's answer left out]\n");
}

// A cut after byte 5 would split the two-byte character, so it moves back to byte 4. Left out are
// 2 + 3 = 5 bytes; the line break before the note is added and not counted.
TEST(ActionOutputLimit, OneLineLongerThanTheLimitIsCutAtACharactersStart) {
    action_output output(5);
    output.add(parse_record(console("abcd\xc3\xa9xyz")));  // é takes bytes 5 and 6
    EXPECT_EQ(output.text(), "abcd\n[5 more bytes of GDB's answer left out]\n");
}

// Seven bytes against a limit of 4 force a cut first. After clear() neither the note nor the old
// count may return, so the three bytes of "bt\n" fit again.
TEST(ActionOutputLimit, ClearForgetsTheTextAndTheCut) {
    action_output output(4);
    output.add(parse_record(console("123456\n")));
    output.clear();
    EXPECT_EQ(output.text(), "");
    output.add(parse_record(R"(&"bt\n")"));
    EXPECT_EQ(output.text(), "bt\n");
}

}  // namespace
