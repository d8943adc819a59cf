// The GDB/MI output parser against tables of lines and against real GDB output.

#include "debugger_connection/mi_record.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mi_record_print.h"

namespace {

using namespace bridge::gdb_mi;
using namespace std::chrono_literals;

// The content ends at its first NUL, because it arrives as a C string. A case with a NUL inside
// therefore builds its value from a std::string with an explicit length.
value text(const char* content) {
    return value{std::string(content)};
}

// The token is the run of digits in front of a record, "42" in "42^error". It stays text and is
// empty when the line has none, which the default stands for.
record make(std::string_view kind, std::string record_class, value payload,
            std::string token = "") {
    return record{std::string(kind), std::move(record_class), std::move(payload), std::move(token)};
}

// The expected form of every line the parser gives up on: the whole line as payload, with no class
// and no token, even where the line began like a record.
record not_mi(const std::string& line) {
    return make(KIND_OUTPUT, "", value{line});
}

struct parse_case {
    std::string line;
    record expected;
};

// Names may repeat in a tuple, so two "bkpt" results stay two entries in their order. A list of
// results becomes a list of tuples with one entry each, which keeps the name "frame" with each
// element. An octal escape takes at most three digits: "\1234" is the byte 0123, an "S", followed
// by a plain "4", while "\0x" is a NUL and an "x".
TEST(ParseRecord, MiLinesBecomeTypedRecords) {
    const std::vector<parse_case> cases = {
        {"(gdb) ", make(KIND_PROMPT, "", text(""))},
        {"(gdb)", make(KIND_PROMPT, "", text(""))},
        {"^done", make(KIND_RESULT, "done", tuple{})},
        {"^running", make(KIND_RESULT, "running", tuple{})},
        {"^exit", make(KIND_RESULT, "exit", tuple{})},
        {R"(42^error,msg="No symbol \"x\" in current context.")",
         make(KIND_RESULT, "error", tuple{{"msg", text(R"(No symbol "x" in current context.)")}},
              "42")},
        {R"(*stopped,reason="breakpoint-hit",frame={func="tick",args=[],line="4"},core="1")",
         make(KIND_EXEC_ASYNC, "stopped",
              tuple{{"reason", text("breakpoint-hit")},
                    {"frame", tuple{{"func", text("tick")}, {"args", list{}}, {"line", text("4")}}},
                    {"core", text("1")}})},
        {R"(*running,thread-id="all")",
         make(KIND_EXEC_ASYNC, "running", tuple{{"thread-id", text("all")}})},
        {R"(7*stopped)", make(KIND_EXEC_ASYNC, "stopped", tuple{}, "7")},
        {R"(=breakpoint-created,bkpt={number="1",thread-groups=["i1"]})",
         make(KIND_NOTIFY_ASYNC, "breakpoint-created",
              tuple{{"bkpt", tuple{{"number", text("1")}, {"thread-groups", list{text("i1")}}}}})},
        // GDB's download progress puts a tuple where a result belongs.
        {R"(+download,{section=".text",section-size="6668"})",
         make(KIND_STATUS_ASYNC, "download",
              tuple{{"", tuple{{"section", text(".text")}, {"section-size", text("6668")}}}})},
        {R"(~"Line 4 of \"loop.c\"\n")", make(KIND_CONSOLE, "", text("Line 4 of \"loop.c\"\n"))},
        {R"(@"target says hi\n")", make(KIND_TARGET, "", text("target says hi\n"))},
        {R"(&"a\tb\\c\r\b\f\v\a\e\'")", make(KIND_LOG, "", text("a\tb\\c\r\b\f\v\a\x1b'"))},
        // Non-ASCII bytes come as octal escapes; the record carries the raw bytes.
        {R"(~"$1 = \"a\303\251\\tb\"\n")",
         make(KIND_CONSOLE, "", text("$1 = \"a\xc3\xa9\\tb\"\n"))},
        {R"(~"\1234\0x")", make(KIND_CONSOLE, "", value{std::string("S4\0x", 4)})},
        {R"(~"")", make(KIND_CONSOLE, "", text(""))},
        {R"(^done,stack=[frame={level="0"},frame={level="1"}])",
         make(KIND_RESULT, "done",
              tuple{{"stack", list{tuple{{"frame", tuple{{"level", text("0")}}}},
                                   tuple{{"frame", tuple{{"level", text("1")}}}}}}})},
        {R"(^done,a=[["1"],[]],b={},c=[{x="2"}])",
         make(KIND_RESULT, "done",
              tuple{{"a", list{list{text("1")}, list{}}},
                    {"b", tuple{}},
                    {"c", list{tuple{{"x", text("2")}}}}})},
        {R"(^done,bkpt={number="1"},bkpt={number="2"})",
         make(KIND_RESULT, "done",
              tuple{{"bkpt", tuple{{"number", text("1")}}},
                    {"bkpt", tuple{{"number", text("2")}}}})},
        {R"(~"a,b={c}[d]=")", make(KIND_CONSOLE, "", text("a,b={c}[d]="))},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        // Whole records are compared, so a wrong token or class fails as surely as a wrong
        // payload.
        EXPECT_EQ(parse_record(line), expected);
    }
}

// A line counts as a record only if it parses to its very end: a good start with text after it, an
// open quote or bracket, or a bare value such as "a=1" makes all of it plain output. Octal 400 is
// 256 and fits in no byte. The last line opens 100000 lists and must come back as text too,
// without running out of stack on the way down.
TEST(ParseRecord, LinesThatAreNotMiKeepTheirText) {
    std::vector<std::string> lines = {
        "Hello from the target",
        " ^done",
        R"(~"unterminated)",
        R"(~"ends in a backslash\)",
        R"(~"x" trailing)",
        R"(12~"token on a stream")",
        "^unknown",
        "^done,",
        "*",
        "*stopped,reason=",
        R"(*stopped,reason="x",)",
        R"(^done,a={b="1")",
        R"(^done,a=["1")",
        R"(^done,a="1"b="2")",
        R"(^done,a=1)",
        R"(~"\400")",
        "(gdb) extra",
        "^done," + std::string(100000, '['),
    };
    for (const auto& line : lines) {
        // The trace is cut because the longest line has 100006 characters.
        SCOPED_TRACE(line.substr(0, 60));
        EXPECT_EQ(parse_record(line), not_mi(line));
    }
}

// Binary mode keeps the bytes as they were recorded. Empty lines are left out, since they would
// parse as plain output. A file that does not open marks the test as failed but still returns an
// empty list, so a caller that needs lines has to check for them.
std::vector<std::string> fixture_lines(const std::string& name) {
    std::ifstream file(std::filesystem::path(BRIDGE_FIXTURES) / "gdb" / name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Output of GDB 13 driven the way the bridge drives it, against gdbserver and against nothing.
TEST(ParseRecord, EveryLineOfRealGdbOutputIsMi) {
    for (const char* name : {"gdbserver_session.txt", "no_server_session.txt"}) {
        SCOPED_TRACE(name);
        const auto lines = fixture_lines(name);
        // With no lines the loop below would check nothing and pass.
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) {
            // KIND_OUTPUT is what the parser falls back to, so any other kind means the line was
            // understood.
            EXPECT_NE(parse_record(line).kind, KIND_OUTPUT) << line;
        }
    }
}

TEST(ParseRecord, RealStopRecordsCarryReasonAndLine) {
    std::vector<std::string> reasons;
    for (const auto& line : fixture_lines("gdbserver_session.txt")) {
        const record parsed = parse_record(line);
        // "running" records share the kind of "stopped" ones, so both the kind and the class are
        // needed to pick out the stops.
        if (parsed.kind != KIND_EXEC_ASYNC || parsed.record_class != "stopped")
            continue;
        const tuple& payload = parsed.payload.as_tuple();
        // The reason is looked up with find because it may be absent; the pointer leads into the
        // payload and is good for this round of the loop only.
        const value* reason = find(payload, "reason");
        reasons.push_back(reason != nullptr ? reason->as_string() : "(none)");
        if (reason != nullptr) {
            EXPECT_EQ(at(at(payload, "frame").as_tuple(), "line").as_string(), "4");
        }
    }
    // Connecting stops the target without a reason; the two continues stop at the breakpoint.
    EXPECT_EQ(reasons, (std::vector<std::string>{"(none)", "breakpoint-hit", "breakpoint-hit"}));
}

TEST(Value, AccessOfTheWrongShapeFailsLoudly) {
    // The parsed value needs a name of its own, since the entries below are read out of it for the
    // rest of the test.
    const value parsed = parse_record(R"(^done,a="1",t={x="2"},t={x="3"},l=[])").payload;
    const tuple& entries = parsed.as_tuple();
    EXPECT_EQ(at(entries, "a").as_string(), "1");
    EXPECT_EQ(at(at(entries, "t").as_tuple(), "x").as_string(), "2");  // the first of two
    // The two lookups differ on a missing name: find returns a null pointer, at throws.
    EXPECT_EQ(find(entries, "missing"), nullptr);
    EXPECT_THROW(at(entries, "missing"), access_error);
    EXPECT_THROW(at(entries, "a").as_tuple(), access_error);
    EXPECT_THROW(at(entries, "t").as_list(), access_error);
    EXPECT_THROW(at(entries, "l").as_string(), access_error);
    EXPECT_THROW(parsed.as_string(), access_error);
}

}  // namespace
