// The bound for text that is no file content: a longer file name, type, action, unknown member,
// member name or list element fails the message with the generic reply and a log line naming the
// member and the bound, whole and in pieces alike; file contents have no bound. In pieces, what
// the message left goes as soon as the bound is passed. Then the real bound through the real
// transport, after which the connection is still usable.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "base/paths.h"
#include "bridge_process.h"
#include "browser_connection/browser_connection.h"
#include "browser_connection/replacement_file.h"
#include "browser_connection/text_limit.h"
#include "debugger_connection/debugger_connection.h"
#include "host_gdb.h"
#include "messages.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::base64_encode;

const std::string& kGeneric = test_support::GENERIC_ERROR_REPLY;
const std::string& kTransferred = test_support::TRANSFERRED_REPLY;
const std::string kUnknown = R"({"status": "Unknown command type"})";

// A small bound for the table, so that each case is cheap in pieces of a few bytes.
constexpr std::size_t kLimit = 4000;
constexpr std::size_t kThreshold = 256;

std::string text(std::size_t length) {
    return std::string(length, 't');
}

// What handling a message left: its reply and its "Error: " lines.
struct outcome {
    std::string reply;
    std::vector<std::string> errors;
    bool operator==(const outcome&) const = default;
};

void PrintTo(const outcome& o, std::ostream* os) {
    *os << o.reply;
    for (const auto& e : o.errors)
        *os << " [" << e << "]";
}

class TextLimit : public testing::Test {
  protected:
    // Once for all suites of the program: GDB, once started, loads main.elf from this folder.
    static void SetUpTestSuite() {
        if (program_dir != nullptr)
            return;
        program_dir = new QTemporaryDir;
        bridge::set_program_folder(fs::path(program_dir->path().toStdString()));
        bridge::set_gdb_start_delay(0ms);
        test_support::install_host_gdb(fs::path(program_dir->path().toStdString()));
    }

    void SetUp() override { bridge::set_text_limit(kLimit); }
    void TearDown() override { bridge::set_text_limit(bridge::TEXT_LIMIT_BYTES); }

    static fs::path debug() { return bridge::debug_folder(); }

    static std::vector<fs::path> temporary_files() {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(debug(), ec)) {
            if (bridge::is_temporary_upload_name(entry.path()))
                found.push_back(entry.path());
        }
        return found;
    }

    static outcome observe(const std::string& reply, const std::string& log) {
        outcome o{reply, {}};
        for (const std::string& line : test_support::lines_of(log)) {
            if (line.starts_with("Error:"))
                o.errors.push_back(line);
        }
        return o;
    }

    static outcome whole(const std::string& message, bool binary = false) {
        testing::internal::CaptureStdout();
        const std::string reply = bridge::handle_message(message, binary);
        return observe(reply, testing::internal::GetCapturedStdout());
    }

    // In pieces of `piece` bytes. For a message that `fails`, once the piece that passes the bound
    // is given, no temporary file of the message is left, before the message ends.
    static outcome in_pieces(const std::string& message, std::size_t piece, bool fails,
                             bool binary = false) {
        auto stream = bridge::begin_command_message(binary, kThreshold);
        testing::internal::CaptureStdout();
        bool temporary_left_after_failure = false;
        for (std::size_t at = 0; at < message.size(); at += piece) {
            stream->piece(message.data() + at, std::min(piece, message.size() - at));
            temporary_left_after_failure =
                temporary_left_after_failure ||
                (fails && at + piece > passed_at(message) && !temporary_files().empty());
        }
        const std::string reply = stream->finish();
        EXPECT_FALSE(temporary_left_after_failure);
        return observe(reply, testing::internal::GetCapturedStdout());
    }

    // Where the first text of kLimit + 1 't' in a row ends (past the end when there is none).
    static std::size_t passed_at(const std::string& message) {
        const std::size_t found = message.find(text(kLimit + 1));
        return found == std::string::npos ? message.size() : found + kLimit;
    }

    static inline QTemporaryDir* program_dir = nullptr;
};

struct limit_case {
    const char* name;
    std::string message;
    std::string reply;
    std::string error;  // the whole "Error: " line, or empty for none
};

void PrintTo(const limit_case& c, std::ostream* os) {
    *os << c.name;
}

class LongText : public TextLimit, public testing::WithParamInterface<limit_case> {};

TEST_P(LongText, GivesTheSameOutcomeWholeAndInPieces) {
    const limit_case& c = GetParam();
    const outcome expected{
        c.reply, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error}};
    EXPECT_EQ(whole(c.message), expected);
    for (const std::size_t piece : {std::size_t{7}, std::size_t{1000}, c.message.size()})
        EXPECT_EQ(in_pieces(c.message, piece, !c.error.empty()), expected)
            << "pieces of " << piece << " bytes";
    EXPECT_THAT(temporary_files(), testing::IsEmpty());
}

std::string error_line(const std::string& what) {
    return "Error:  " + what +
           " is longer than 4000 bytes: only a file's encoded_content may be longer";
}

std::vector<limit_case> limit_cases() {
    const std::string long_text = text(kLimit + 1);
    const std::string content = base64_encode(text(3 * kLimit));  // spooled, and past the bound
    const auto transfer = [](const std::string& file_members) {
        return R"({"type": "FILE_TRANSFER", "filebuffers": [{)" + file_members + "}]}";
    };
    return {
        {"unknown_member",
         R"({"type": "FILE_TRANSFER", "note": ")" + long_text + R"(", "filebuffers": []})",
         kGeneric, error_line(R"(the value of "note")")},
        {"action", R"({"type": "DEBUG_REQUEST", "action": ")" + long_text + "\"}", kGeneric,
         error_line(R"(the value of "action")")},
        {"type", R"({"type": ")" + long_text + "\"}", kGeneric,
         error_line(R"(the value of "type")")},
        {"filename", transfer(R"("filename": ")" + long_text + R"(", "encoded_content": "")"),
         kGeneric, error_line(R"(the value of "filename")")},
        {"filename_after_a_spooled_content",
         transfer(R"("encoded_content": ")" + content + R"(", "filename": ")" + long_text + "\""),
         kGeneric, error_line(R"(the value of "filename")")},
        {"unknown_member_of_a_file",
         transfer(R"("filename": "a.bin", "why": ")" + long_text + R"(", "encoded_content": "")"),
         kGeneric, error_line(R"(the value of "why")")},
        {"escapes_count_as_written",
         R"({"type": "DEBUG_REQUEST", "action": ")" + std::string(kLimit + 2, '\\') + "\"}",
         kGeneric, error_line(R"(the value of "action")")},
        {"member_name", R"({"type": "OTHER", ")" + long_text + R"(": 1})", kGeneric,
         error_line(R"(a member name or list element after "type")")},
        {"list_element", R"({"type": "FILE_TRANSFER", "filebuffers": [")" + long_text + "\"]}",
         kGeneric, error_line(R"(a member name or list element after "filebuffers")")},
        {"first_text", "\"" + long_text + "\"", kGeneric, error_line("a text in the message")},
        {"invalid_json_after_it", R"({"type": ")" + long_text + R"(", x})", kGeneric,
         error_line(R"(the value of "type")")},
        // At the bound, and file contents past it, nothing changes.
        {"at_the_bound", R"({"type": "OTHER", "note": ")" + text(kLimit) + "\"}", kUnknown, ""},
        {"file_content", transfer(R"("filename": "a.bin", "encoded_content": ")" + content + "\""),
         kTransferred, ""},
        {"file_content_under_an_escaped_name",
         transfer(R"("filename": "a.bin", "encoded\u005fcontent": ")" + content + "\""),
         kTransferred, ""},
        {"content_member_elsewhere",
         R"({"type": "OTHER", "encoded_content": ")" + long_text + "\"}", kUnknown, ""},
    };
}

INSTANTIATE_TEST_SUITE_P(Members, LongText, testing::ValuesIn(limit_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A binary message in UTF-8 is bounded as it arrives too; one in UTF-16 once it is text.
TEST_F(TextLimit, BinaryMessagesAreBoundedInEveryEncoding) {
    const std::string message =
        R"({"type": "DEBUG_REQUEST", "action": ")" + text(kLimit + 1) + "\"}";
    std::string utf16;
    for (const char c : message)
        utf16 += std::string{c, '\0'};
    const outcome expected{kGeneric, {error_line(R"(the value of "action")")}};
    for (const std::string& bytes : {message, utf16}) {
        EXPECT_EQ(whole(bytes, true), expected);
        EXPECT_EQ(in_pieces(bytes, 5, true, true), expected);
    }
}

// The real bound through the real transport: a long text fails its message, a long content does
// not, and the connection goes on.
TEST_F(TextLimit, ConnectionGoesOnAfterAMessagePastTheRealBound) {
    bridge::set_text_limit(bridge::TEXT_LIMIT_BYTES);
    boost::asio::io_context loop;
    bridge::start_ws_server(loop, bridge::command_handler());
    std::thread server([&] { loop.run(); });
    test_support::ws_client client;
    const std::string past = text(bridge::TEXT_LIMIT_BYTES + 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(client.request(R"({"type": "OTHER", "note": ")" + past + "\"}"), kGeneric);
    EXPECT_EQ(client.request(R"({"type": "DEBUG_REQUEST", "action": ")" + past + "\"}"), kGeneric);
    EXPECT_EQ(client.request(R"({"type": "OTHER"})"), kUnknown);
    EXPECT_EQ(client.request(test_support::transfer_message("a.bin", base64_encode(past))),
              kTransferred);
    const std::string log = testing::internal::GetCapturedStdout();
    loop.stop();
    server.join();
    EXPECT_THAT(
        log, testing::HasSubstr("Error:  the value of \"note\" is longer than 1 MiB: only a file's "
                                "encoded_content may be longer\n"));
    EXPECT_EQ(test_support::read_file(debug() / "a.bin"), past);
}

}  // namespace
