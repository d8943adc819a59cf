// Command messages handled in-process, as the server thread handles them, with the host's GDB
// standing in for the Xtensa GDB so that a file transfer completes as it does on a workstation.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "base/paths.h"
#include "bridge_process.h"
#include "browser_connection/browser_connection.h"
#include "debugger_connection/debugger_connection.h"
#include "host_gdb.h"
#include "logs/output_log.h"
#include "messages.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// Passes command messages straight to the bridge's message handler and checks what comes back: the
// reply text, the lines logged to standard output, and the files left in the debug folder. The
// fixture gives a test its own program folder, while the bridge's GDB instance belongs to the
// whole process, so several tests compare the instance before and after instead of expecting none.
// Parameterised suites cover malformed messages, refused file names and file contents; the plain
// tests cover the order of files, GDB being kept between transfers, failure reports and the text
// encodings of binary messages.
const std::string& kGeneric = test_support::GENERIC_ERROR_REPLY;
const std::string& kTransferred = test_support::TRANSFERRED_REPLY;

// The program folder is set before a message is handled, because the bridge puts its debug folder
// there. A fatal failure in SetUp skips the test body, so no test runs against an invalid
// temporary folder.
class CommandMessages : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        program_ = fs::path(dir_.path().toStdString());
        bridge::set_program_folder(program_);
        // Without a delay, a test that starts GDB goes on at once.
        bridge::set_gdb_start_delay(std::chrono::milliseconds(0));
        test_support::install_host_gdb(program_);
    }

    // Handles one message and returns the reply and what was logged meanwhile.
    std::pair<std::string, std::string> handle(const std::string& message, bool binary = false) {
        // The capture has to start before the call and end after it, so the reply is kept in a
        // local until the log is fetched. GoogleTest allows one stdout capture at a time, so calls
        // to handle cannot be nested.
        testing::internal::CaptureStdout();
        std::string reply = bridge::handle_message(message, binary);
        return {reply, testing::internal::GetCapturedStdout()};
    }

    // Gives the path without creating the folder; a test that wants the folder to exist beforehand
    // has to make it.
    fs::path debug() const { return program_ / "debug"; }

    // Removes its folder when the fixture is destroyed. GoogleTest builds a new fixture for each
    // test, so files do not carry over, though process-wide bridge state does.
    QTemporaryDir dir_;
    fs::path program_;
};

// Joins the parts as raw text with no JSON escaping, so names and contents must hold no quotes or
// backslashes, and the contents must already be Base64. One pair of a.bin and YWE= gives a
// filebuffers list with a single object; an empty vector gives an empty list.
std::string transfer(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string message = R"({"type": "FILE_TRANSFER", "filebuffers": [)";
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The comma goes in front of the second and later objects, since JSON allows none after
        // the last.
        if (i > 0)
            message += ", ";
        message += R"({"filename": ")" + files[i].first + R"(", "encoded_content": ")" +
                   files[i].second + R"("})";
    }
    return message + "]}";
}

struct reply_case {
    // Becomes the suffix of the test's name, so it has to be unique in the suite and made of
    // letters, digits and underscores.
    const char* name;
    std::string message;
    std::string reply;
    // The end of the log line, or empty when nothing is logged.
    std::string log_end;
};

class RepliesTo : public CommandMessages, public testing::WithParamInterface<reply_case> {};

TEST_P(RepliesTo, MessageWithoutFiles) {
    // Sent as a text message, since handle's binary flag defaults to false.
    const auto [reply, log] = handle(GetParam().message);
    EXPECT_EQ(reply, GetParam().reply);
    if (GetParam().log_end.empty()) {
        EXPECT_EQ(log, "");
    } else {
        // Only the start and the end of the line are fixed. The text between them may be the
        // parser's own wording, which these cases leave open.
        ASSERT_TRUE(log.starts_with("Error:  ")) << log;
        EXPECT_TRUE(log.ends_with(GetParam().log_end + "\n")) << log;
        // One line break, together with the ending checked above, means the whole log is a single
        // line.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, RepliesTo,
    testing::Values(
        reply_case{"not_json", "hello", kGeneric, ")"},
        reply_case{"array", "[1, 2]", kGeneric, "object"},
        reply_case{"json_text", R"("FILE_TRANSFER")", kGeneric, "object"},
        reply_case{"number", "42", kGeneric, "object"},
        reply_case{"no_type", R"({"action": "START"})", kGeneric, "type"},
        reply_case{"trailing_data", R"({"type": "DEBUG_REQUEST"} {})", kGeneric, ")"},
        reply_case{"lower_case_type", R"({"type": "file_transfer"})",
                   R"({"status": "Unknown command type"})", ""},
        reply_case{"numeric_type", R"({"type": 5})", R"({"status": "Unknown command type"})", ""},
        reply_case{"null_type", R"({"type": null})", R"({"status": "Unknown command type"})", ""},
        reply_case{"last_type_wins", R"({"type": "FILE_TRANSFER", "type": "OTHER"})",
                   R"({"status": "Unknown command type"})", ""},
        reply_case{"escaped_type_name", R"({"typ\u0065": "NOPE"})",
                   R"({"status": "Unknown command type"})", ""},
        reply_case{"transfer_without_filebuffers", R"({"type": "FILE_TRANSFER"})", kGeneric,
                   " FILE_TRANSFER"},
        reply_case{"filebuffers_not_a_list", R"({"type": "FILE_TRANSFER", "filebuffers": {}})",
                   kGeneric, " FILE_TRANSFER"},
        reply_case{"file_object_not_an_object",
                   R"({"type": "FILE_TRANSFER", "filebuffers": ["main.elf"]})", kGeneric,
                   " FILE_TRANSFER"},
        reply_case{
            "filename_not_text",
            R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": 1, "encoded_content": ""}]})",
            kGeneric, " FILE_TRANSFER"},
        reply_case{"bad_escape", R"({"type": "X\q"})", kGeneric, ")"},
        reply_case{"raw_control_character", "{\"type\": \"X\x01\"}", kGeneric, ")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandMessages, DebugFolderIsCreatedEvenWhenTheTransferFails) {
    // Shows that the message, and not the fixture, creates the folder.
    ASSERT_FALSE(fs::exists(debug()));
    EXPECT_EQ(handle(R"({"type": "FILE_TRANSFER"})").first, kGeneric);
    EXPECT_TRUE(fs::is_directory(debug()));
}

// The three entries are written in list order, so main.elf is written twice and ends up with the
// content of the third entry, "second". The rest of the test sends two more transfers to the GDB
// that this one started.
TEST_F(CommandMessages, TransferStoresFilesInListOrderAndLaterDuplicatesWin) {
    const auto [reply, log] = handle(
        transfer({{"main.elf", "RUxGAQ=="}, {"partitions.bin", "AAEC"}, {"main.elf", "c2Vjb25k"}}));
    EXPECT_EQ(reply, kTransferred);
    EXPECT_EQ(read_file(debug() / "main.elf"), "second");
    // The length is given because a string built from the bare literal would stop at its leading
    // zero byte and be empty.
    EXPECT_EQ(read_file(debug() / "partitions.bin"), std::string("\x00\x01\x02", 3));
    // The start banner is expected here, so no GDB may be running yet when this transfer arrives;
    // one that finds a running GDB keeps it, as checked below.
    EXPECT_NE(log.find("======= GDB Started ======="), std::string::npos) << log;
    EXPECT_NE(bridge::dbg_instance.load(), nullptr);

    // Later transfers rewrite files but keep the running GDB, which loads a new main.elf: this
    // one it cannot read, so that transfer fails once the file is written.
    auto* first = bridge::dbg_instance.load();
    // A transfer without main.elf succeeds although GDB has nothing new to load.
    EXPECT_EQ(handle(transfer({{"partitions.bin", "AwQ="}})).first, kTransferred);
    EXPECT_EQ(read_file(debug() / "partitions.bin"), std::string("\x03\x04", 2));
    const auto [reload_reply, reload_log] = handle(transfer({{"main.elf", "dGhpcmQ="}}));
    EXPECT_EQ(reload_reply, kGeneric);
    EXPECT_THAT(reload_log,
                testing::HasSubstr("Loading the new main.elf failed: GDB refused it: "));
    EXPECT_EQ(read_file(debug() / "main.elf"), "third");
    // The same pointer after a refused reload shows that the failure neither replaced nor cleared
    // the instance.
    EXPECT_EQ(bridge::dbg_instance.load(), first);
}

// What the status window hears of each message: nothing after one that did not fail, and after a
// failed GDB exchange the "Error: " line, which names the action and says what to do, then GDB's
// own words; the log file has both, the reason first.
TEST_F(CommandMessages, AFailedGdbExchangeIsToldWithItsReason) {
    // Gets one entry per message: an empty optional for success, the failure text otherwise.
    std::vector<std::optional<std::string>> told;
    // The listener holds a reference to the local vector, so it is replaced by an empty one
    // further down, before the vector goes out of scope.
    bridge::set_outcome_listener(
        [&](const std::optional<std::string>& failure) { told.push_back(failure); });
    bridge::start_output_log(program_ / "debug-bridge.log");
    const auto transferred = handle(transfer({{"main.elf", "RUxGAQ=="}}));
    // Two names appear in the result: the error line names the action STEP_OVER, while the reason
    // names the GDB command that failed, continue.
    const auto stepped = handle(R"({"type": "DEBUG_REQUEST", "action": "STEP_OVER"})");
    const std::string bad_json = handle("[").second;
    // The log is stopped before the test reads its file, so that the file is complete by then.
    bridge::stop_output_log();
    bridge::set_outcome_listener({});

    EXPECT_EQ(transferred.first, kTransferred);
    EXPECT_EQ(stepped.first, kGeneric);
    // Must be fatal, since the entries are indexed below.
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], std::nullopt);
    // Nothing listens on port 3333 here.
    const std::string reason =
        "GDB command \"continue\" failed: no debugger server listens on port 3333: start "
        "OpenOCD for your board, for example \"" +
        (program_ / "dependencies/openocd-esp32/bin/openocd").string();
    const std::string error_line =
        "Error:  STEP_OVER: no debugger server listens on port 3333: start OpenOCD for your "
        "board, for example";
    const auto lines = test_support::lines_of(stepped.second);
    // With fewer than two lines, the unsigned size() - 2 would wrap round and index far outside
    // the vector.
    ASSERT_GE(lines.size(), 2u) << stepped.second;
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(reason)) << stepped.second;
    EXPECT_THAT(lines[lines.size() - 2], testing::HasSubstr("Connection refused"));
    EXPECT_TRUE(lines.back().starts_with(error_line)) << stepped.second;
    EXPECT_TRUE(lines.back().ends_with(" DEBUG_REQUEST")) << stepped.second;
    // The listener gets the two lines in the opposite order to the log: the error line first, then
    // GDB's reason.
    EXPECT_EQ(told[1], lines.back() + "\n" + lines[lines.size() - 2]);
    // The captured text ends with a line break that the listener's text does not have, so the last
    // character is cut off.
    EXPECT_EQ(told[2], bad_json.substr(0, bad_json.size() - 1)) << "only the Error line";
    const std::string log = read_file(program_ / "debug-bridge.log");
    // In the file something precedes the message on its line, hence the search for a blank before
    // it and a line break after it.
    EXPECT_NE(log.find(" " + lines[lines.size() - 2] + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" " + lines.back() + "\n"), std::string::npos) << log;
}

// Both members of the one file object appear twice, and the second of each counts: a.bin with
// YWE=, which is stored as aa. The message also puts type after filebuffers, so the members' order
// must not matter.
TEST_F(CommandMessages, LastDuplicateMemberOfAFileObjectWins) {
    const std::string message =
        R"({"filebuffers": [{"filename": "ignored.bin", "encoded_content": "eA==", "filename": "a.bin", "encoded_content": "YWE="}], "type": "FILE_TRANSFER"})";
    EXPECT_EQ(handle(message).first, kTransferred);
    EXPECT_EQ(read_file(debug() / "a.bin"), "aa");
    EXPECT_FALSE(fs::exists(debug() / "ignored.bin"));
}

struct bad_file_case {
    const char* name;
    std::string file_object;
};

class RefusedFile : public CommandMessages, public testing::WithParamInterface<bad_file_case> {};

// The failing file is refused before anything is written for it; the files before it stay.
TEST_P(RefusedFile, KeepsEarlierFilesAndWritesNothingOutside) {
    const std::string message =
        R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "first.bin", "encoded_content": "Zmlyc3Q="}, )" +
        GetParam().file_object + R"(, {"filename": "after.bin", "encoded_content": "eA=="}]})";
    // Compared with its earlier value, not with null, because another test in this process may
    // have started GDB.
    auto* const dbg_before = bridge::dbg_instance.load();
    const auto [reply, log] = handle(message);
    EXPECT_EQ(reply, kGeneric);
    EXPECT_TRUE(log.starts_with("Error:  ") && log.ends_with(" FILE_TRANSFER\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "the name forged a log line: " << log;
    // Counts control characters other than the line break, such as the escape and carriage return
    // of terminal_escape. The cast matters: where char is signed, bytes from 0x80 up are negative
    // and would be counted as below 0x20.
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; }),
        0)
        << log;
    EXPECT_EQ(read_file(debug() / "first.bin"), "first");
    EXPECT_FALSE(fs::exists(debug() / "after.bin"));
    // This is where ../main.elf would land when resolved from the debug folder.
    EXPECT_FALSE(fs::exists(program_ / "main.elf"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(debug()))
        names.push_back(entry.path().filename().string());
    // Listing the folder also catches a file under an unexpected name, for example main.elf if the
    // name with a zero character were cut short there.
    EXPECT_EQ(names, std::vector<std::string>{"first.bin"});
    EXPECT_EQ(bridge::dbg_instance.load(), dbg_before);
}

// The names are empty, missing, special folder names, paths, or contain a zero character. The last
// two hold a slash, which makes them refused, plus characters that would break up or disturb the
// log if they were printed as they are.
INSTANTIATE_TEST_SUITE_P(
    Names, RefusedFile,
    testing::Values(
        bad_file_case{"empty", R"({"filename": "", "encoded_content": "eA=="})"},
        bad_file_case{"dot", R"({"filename": ".", "encoded_content": "eA=="})"},
        bad_file_case{"dot_dot", R"({"filename": "..", "encoded_content": "eA=="})"},
        bad_file_case{"sub_folder", R"({"filename": "sub/main.elf", "encoded_content": "eA=="})"},
        bad_file_case{"climbing", R"({"filename": "../main.elf", "encoded_content": "eA=="})"},
        bad_file_case{"absolute", R"({"filename": "/tmp/main.elf", "encoded_content": "eA=="})"},
        bad_file_case{"nul_inside",
                      R"({"filename": "main.elf\u0000.txt", "encoded_content": "eA=="})"},
        bad_file_case{"missing_name", R"({"encoded_content": "eA=="})"},
        bad_file_case{
            "line_break_forging_a_log_line",
            R"({"filename": "x/\nError:  forged FILE_TRANSFER", "encoded_content": "eA=="})"},
        bad_file_case{"terminal_escape",
                      R"({"filename": "x/\u001b[2J\r", "encoded_content": "eA=="})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct content_case {
    const char* name;
    // Starts with its own comma, because it follows the filename member directly; an empty text
    // leaves the member out altogether.
    std::string content;  // as it stands in the JSON text
    bool accepted;
    std::string stored;  // what the file holds afterwards
};

class FileContent : public CommandMessages, public testing::WithParamInterface<content_case> {};

// Unlike a refused name, bad content leaves a file behind: it exists and is empty in each refused
// case.
TEST_P(FileContent, DecodesOrLeavesAnEmptyFile) {
    const std::string message =
        R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "image.bin")" +
        GetParam().content + "}]}";
    auto* const dbg_before = bridge::dbg_instance.load();
    const auto [reply, log] = handle(message);
    EXPECT_EQ(reply, GetParam().accepted ? kTransferred : kGeneric) << log;
    // Many cases expect empty content, so existence is checked separately; otherwise a missing
    // file might pass for an empty one.
    ASSERT_TRUE(fs::exists(debug() / "image.bin"));
    EXPECT_EQ(read_file(debug() / "image.bin"), GetParam().stored);
    if (!GetParam().accepted) {
        EXPECT_EQ(bridge::dbg_instance.load(), dbg_before);
    }
}

// Line breaks inside Base64 are skipped, but padding is required. In escaped_slash the JSON text
// \/ is a plain slash, which has the Base64 value 63; four of them make 24 one bits, or three 0xff
// bytes. In unpadded_two the first group, Zm9v, is complete, yet nothing of it is stored, because
// the last group of two characters lacks its padding.
INSTANTIATE_TEST_SUITE_P(
    Base64, FileContent,
    testing::Values(
        content_case{"empty_is_valid", R"(, "encoded_content": "")", true, ""},
        content_case{"line_breaks", R"(, "encoded_content": "Zm9v\nYmFy\r\n")", true, "foobar"},
        content_case{"escaped_slash", R"(, "encoded_content": "\/\/\/\/")", true, "\xff\xff\xff"},
        content_case{"missing_content", "", false, ""},
        content_case{"content_not_text", R"(, "encoded_content": 12)", false, ""},
        content_case{"unpadded_two", R"(, "encoded_content": "Zm9vYm")", false, ""},
        content_case{"unpadded_three", R"(, "encoded_content": "Zm9vYmE")", false, ""},
        content_case{"non_ascii", R"(, "encoded_content": "Zm9v\u00e9")", false, ""},
        content_case{"non_ascii_raw", ", \"encoded_content\": \"Zm9v\xc3\xa9\"", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandMessages, ExistingFileIsEmptiedWhenItsNewContentIsInvalid) {
    // The fixture makes only the program folder, so the debug folder has to exist before the old
    // image can be written to it.
    fs::create_directories(debug());
    test_support::write_file(debug() / "main.elf", "old image");
    // Five characters leave a group of one, which cannot make up a byte. The old image is gone all
    // the same, so a failed transfer does not preserve the earlier file.
    EXPECT_EQ(handle(transfer({{"main.elf", "Zm9vY"}})).first, kGeneric);
    EXPECT_EQ(read_file(debug() / "main.elf"), "");
}

// Puts a zero byte after each character for little-endian, or before it for big-endian, so an
// opening brace becomes 7b 00 or 00 7b. This is right for ASCII input alone.
std::string utf16(const std::string& ascii, bool little, bool bom) {
    std::string out;
    if (bom)
        out += little ? "\xff\xfe" : "\xfe\xff";
    for (char c : ascii) {
        // The braces choose the constructor that takes a list of characters; with parentheses the
        // first argument would be taken as a repeat count.
        out += little ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
}

// Pads each ASCII character with three zero bytes and adds no byte-order mark.
std::string utf32(const std::string& ascii, bool little) {
    std::string out;
    for (char c : ascii)
        out += little ? std::string{c, '\0', '\0', '\0'} : std::string{'\0', '\0', '\0', c};
    return out;
}

TEST_F(CommandMessages, BinaryMessagesInEveryUnicodeEncoding) {
    const std::string message = R"({"type": "OTHER", "action": "START"})";
    // This reply proves that the text was decoded and parsed, since a message that cannot be read
    // gets the generic one.
    const std::string expected = R"({"status": "Unknown command type"})";
    // The forms without a mark have to be recognised from the bytes themselves.
    const std::vector<std::pair<const char*, std::string>> encodings = {
        {"utf-8", message},
        {"utf-8 with bom", "\xef\xbb\xbf" + message},
        {"utf-16le", utf16(message, true, false)},
        {"utf-16be", utf16(message, false, false)},
        {"utf-16le with bom", utf16(message, true, true)},
        {"utf-16be with bom", utf16(message, false, true)},
        {"utf-32le", utf32(message, true)},
        {"utf-32be", utf32(message, false)},
    };
    for (const auto& [name, bytes] : encodings) {
        EXPECT_EQ(handle(bytes, true).first, expected) << name;
    }
    // A text message is UTF-8 text already; a byte-order mark there is not JSON.
    EXPECT_EQ(handle("\xef\xbb\xbf" + message).first, kGeneric);
    // Dropping the first byte leaves 00 22 00 74 and so on. That looks like big-endian text, but
    // the opening brace is lost and the number of bytes is odd, so it must be refused.
    EXPECT_EQ(handle(utf16(message, true, false).substr(1), true).first, kGeneric);
}

}  // namespace
