// Messages read into commands in one walk: what each message asks for (the last occurrence of a
// name counting, strings decoded, file contents left undecoded where they lie in the message),
// or why it asks for nothing, with the check's failures before the reader's.
#include <exception>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

#include "browser_connection/command_message.h"

namespace {

using namespace bridge;

// One file of a transfer as "name=content", content as the message holds it.
std::string describe(const file_element& element, const std::string& message) {
    // An element carries either a reason or a file, so a refusal returns before `file` is looked
    // at; the 7 in elements_in_order comes out as "refused: an element of filebuffers is not an
    // object".
    if (element.refusal)
        return "refused: " + *element.refusal;
    const file_object& f = element.file;
    std::string text = f.has_filename ? (f.filename_is_text ? f.filename : "<not text>") : "<none>";
    text += "=";
    if (!f.has_content)
        return text + "<none>";
    if (!f.content_is_string)
        return text + "<not text>";
    // Compares addresses, not text: both ends of the content must fall within the buffer of
    // `message`, its end included. Content held in some other buffer would read the same, so the
    // suffix below is what makes such a case fail.
    const bool inside = f.content.data() >= message.data() &&
                        f.content.data() + f.content.size() <= message.data() + message.size();
    // The bytes are printed with their escapes, which is why last_filebuffers_counts expects
    // Zm\/9v with the backslash still there.
    return text + std::string(f.content.data(), f.content.size()) +
           (inside ? "" : " <outside the message>");
}

// `message` has to be the very string that was read, not a copy and not resized since, because the
// contents are checked by their address in it.
std::string describe(const command_message& read, const std::string& message) {
    // A type that is present but not a string gives "[no text]"; a message without a type never
    // gets here, since reading it throws.
    std::string text = read.type ? "[" + *read.type + "] " : "[no text] ";
    std::visit(
        [&](const auto& c) {
            using kind = std::decay_t<decltype(c)>;
            // The lambda is instantiated once for each alternative, so the choice must be made at
            // compile time: a plain `if` would not compile where an alternative lacks `files` or
            // `action`.
            if constexpr (std::is_same_v<kind, file_transfer_command>) {
                text += "transfer";
                // A refusal does not skip the loop below, so files left in a refused transfer
                // would show up in the text and fail the comparison.
                if (c.refusal)
                    text += " refused: " + *c.refusal;
                for (const file_element& element : c.files)
                    text += " | " + describe(element, message);
            } else if constexpr (std::is_same_v<kind, debug_request_command>) {
                text += c.refusal ? "request refused: " + *c.refusal : "request " + c.action;
                // Added after a refusal too, so a refused request that still wants output is told
                // apart from one that does not.
                if (c.output_wanted)
                    text += " +output";
            } else {
                text += "unknown";
            }
        },
        read.what);
    return text;
}

struct read_case {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    std::string message;
    std::string read;  // the description, or "error: " and the failure's text
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `read_case`; a failing case then shows its JSON instead of a dump of the struct's bytes.
void PrintTo(const read_case& c, std::ostream* os) {
    *os << c.message;
}

class ReadCommand : public testing::TestWithParam<read_case> {};

TEST_P(ReadCommand, GivesTheCommandOrTheFailure) {
    // A copy, since the parameter is const while the buffer has to grow and is passed on as
    // writable.
    std::string message = GetParam().message;
    // Taken before the resize: the reader is told the length of the JSON and, separately, that of
    // the buffer with its padding.
    const std::size_t size = message.size();
    // Must come before the read, as growing the string may move its buffer and leave the contents
    // pointing at freed memory.
    message.resize(size + MESSAGE_PADDING);
    std::string read;
    try {
        // The command is described while `message` is still alive and unchanged, which its
        // undecoded contents depend on.
        read = describe(read_command(message.data(), size, message.size()), message);
    } catch (const std::exception& e) {
        // A failure becomes text like any other result, so one comparison serves both kinds of
        // case and an unexpected exception shows its reason in the mismatch.
        read = std::string("error: ") + e.what();
    }
    EXPECT_EQ(read, GetParam().read);
}

// Expected when the type or an action holds a lone surrogate, even if a later action is good. The
// same fault in a filename refuses just that element, as elements_in_order shows.
const std::string kUnreadableString =
    "error: the message could not be read (Problem while parsing a string)";
// Expected for a "key": value pair sitting directly in a list, even inside a member that no
// command uses.
const std::string kMisplacedColon =
    "error: the message could not be read (The JSON document has an improper structure: missing "
    "or superfluous commas, braces, missing keys, etc.)";

INSTANTIATE_TEST_SUITE_P(
    Messages, ReadCommand,
    testing::Values(
        read_case{"request", R"({"type": "DEBUG_REQUEST", "action": "STEP_OVER"})",
                  "[DEBUG_REQUEST] request STEP_OVER"},
        read_case{"escaped_action", R"({"action": "STEP\u005fOVER", "type": "DEBUG_REQUEST"})",
                  "[DEBUG_REQUEST] request STEP_OVER"},
        // Only the literal true asks for GDB's words; the last "output" counts.
        read_case{"output_true", R"({"type": "DEBUG_REQUEST", "action": "bt", "output": true})",
                  "[DEBUG_REQUEST] request bt +output"},
        read_case{"output_before_type", R"({"output":true,"action":"bt","type":"DEBUG_REQUEST"})",
                  "[DEBUG_REQUEST] request bt +output"},
        read_case{"output_false", R"({"type": "DEBUG_REQUEST", "action": "bt", "output": false})",
                  "[DEBUG_REQUEST] request bt"},
        read_case{"output_text", R"({"type": "DEBUG_REQUEST", "action": "bt", "output": "yes"})",
                  "[DEBUG_REQUEST] request bt"},
        read_case{"output_number", R"({"type": "DEBUG_REQUEST", "action": "bt", "output": 1})",
                  "[DEBUG_REQUEST] request bt"},
        read_case{"output_in_a_list",
                  R"({"type": "DEBUG_REQUEST", "action": "bt", "output": [true]})",
                  "[DEBUG_REQUEST] request bt"},
        read_case{"output_nested",
                  R"({"type": "DEBUG_REQUEST", "action": "bt", "x": {"output": true}})",
                  "[DEBUG_REQUEST] request bt"},
        read_case{"last_output_counts",
                  R"({"type": "DEBUG_REQUEST", "action": "bt", "output": true, "output": null})",
                  "[DEBUG_REQUEST] request bt"},
        read_case{"output_misspelt_literal",
                  R"({"type": "DEBUG_REQUEST", "action": "bt", "output": tru})",
                  "error: the message is not valid JSON (The JSON element does not have the "
                  "requested type.)"},
        read_case{"request_without_action", R"({"type": "DEBUG_REQUEST"})",
                  "[DEBUG_REQUEST] request refused: the message has no action"},
        read_case{"action_not_text", R"({"type": "DEBUG_REQUEST", "action": ["STEP_OVER"]})",
                  "[DEBUG_REQUEST] request refused: the action is not text"},
        read_case{"other_type", R"({"type": "OTHER"})", "[OTHER] unknown"},
        read_case{"type_not_text", R"({"type": {"name": "DEBUG_REQUEST"}})", "[no text] unknown"},
        read_case{"last_type_counts", R"({"type": "DEBUG_REQUEST", "type": "FILE_TRANSFER"})",
                  "[FILE_TRANSFER] transfer refused: the message has no filebuffers"},
        read_case{"filebuffers_not_a_list", R"({"type": "FILE_TRANSFER", "filebuffers": "a"})",
                  "[FILE_TRANSFER] transfer refused: filebuffers is not a list"},
        read_case{"last_filebuffers_counts",
                  R"({"filebuffers": [{"filename": "old.bin", "encoded_content": "b2xk"}],
                      "type": "FILE_TRANSFER", "filebuffers": [{"filename": "a\u002ebin",
                      "filename": "b.bin", "encoded_content": "Zm\/9v", "extra": [1, {}]}]})",
                  R"([FILE_TRANSFER] transfer | b.bin=Zm\/9v)"},
        read_case{"elements_in_order",
                  R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "a.bin"}, 7,
                      {"encoded_content": 5}, {"filename": "\udc00", "encoded_content": ""},
                      {"filename": false, "encoded_content": "eA=="}]})",
                  "[FILE_TRANSFER] transfer | a.bin=<none> | refused: an element of "
                  "filebuffers is not an object | <none>=<not text> | refused: the message could "
                  "not be read (Problem while parsing a string) | <not text>=eA=="},
        read_case{"not_an_object", "[1]", "error: the message is not a JSON object"},
        read_case{"no_type", R"({"action": "STEP_OVER"})", "error: the message has no type"},
        read_case{"lone_surrogate_type", R"({"type": "X\ud800"})", kUnreadableString},
        read_case{"lone_surrogate_action_before_a_good_one",
                  R"({"type": "FILE_TRANSFER", "action": "\udc00", "action": "x",
                      "filebuffers": []})",
                  kUnreadableString},
        read_case{"misplaced_colon_in_another_member",
                  R"({"type": "DEBUG_REQUEST", "action": "STEP_OVER", "x": [1, "k": "v"}]})",
                  kMisplacedColon},
        read_case{"misplaced_colon_after_the_type", R"({"type": "OTHER": 1}, "x": 2})",
                  kMisplacedColon},
        read_case{"check_failure_before_an_unreadable_type", R"({"type": "\ud800", "n": 01})",
                  "error: the message is not valid JSON (bad number)"},
        read_case{"check_failure_after_a_misplaced_colon",
                  R"({"type": "OTHER", "x": ["k": "v"}], "y": "\q"})",
                  "error: the message is not valid JSON (bad escape)"},
        read_case{"trailing_data", R"({"type": "OTHER"} {})",
                  "error: the message is not valid JSON (extra data after the document)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
