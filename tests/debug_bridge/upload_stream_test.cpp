// Command messages received in pieces: long file contents go to temporary files as they arrive,
// and every outcome (the reply, the "Error: " line, the files left in the debug folder) is the
// one the whole message gets. Then the same through the real transport, where a connection that
// drops mid-upload must leave no trace.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "base/paths.h"
#include "bridge_process.h"
#include "browser_connection/base64.h"
#include "browser_connection/browser_connection.h"
#include "debugger_connection/debugger_connection.h"
#include "host_gdb.h"
#include "messages.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::base64_encode;
using test_support::read_file;

// Each message goes through the bridge by two routes, whole through handle_message and cut up
// through begin_command_message, piece and finish, and both results are gathered into an outcome
// and compared. The fixture gives each case a program folder of its own and rebuilds the debug
// folder before every run, because a run leaves files that would change the next one. The expected
// replies are also stated outright in many cases, so that two routes that agree on a wrong answer
// still fail. The last fixture repeats uploads over a socket, with the server on a thread of its
// own, so those tests wait for files to appear or vanish.
const std::string& kGeneric = test_support::GENERIC_ERROR_REPLY;
const std::string& kTransferred = test_support::TRANSFERRED_REPLY;

// Small, so that short test contents are spooled; one case keeps the bridge's own.
constexpr std::size_t kThreshold = 256;

// What handling a message left: the reply, the "Error: " lines logged, and the debug folder.
struct outcome {
    std::string reply;
    std::vector<std::string> errors;
    bool folder_exists = false;
    std::map<std::string, std::string> files;  // name -> content

    // All four members count, so a run with the right reply still differs if it logged another
    // error, left an extra file or created the folder.
    bool operator==(const outcome&) const = default;
};

// Contents are printed as sizes only, since some cases handle files of 100 KB and more.
void PrintTo(const outcome& o, std::ostream* os) {
    *os << o.reply << " errors:";
    for (const auto& e : o.errors)
        *os << " [" << e << "]";
    *os << (o.folder_exists ? " folder:" : " no folder");
    for (const auto& [name, content] : o.files)
        *os << " " << name << "(" << content.size() << " bytes)";
}

// The prefix has to match the names the bridge gives its spool files. If they part, the checks
// that no temporary file is left pass without proving anything, while those that wait for one to
// appear fail.
bool is_temporary(const fs::path& p) {
    return p.filename().string().starts_with(".upload-");
}

std::vector<fs::path> temporary_files(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty range instead of an
    // exception, so callers may ask about a debug folder that was never created.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (is_temporary(entry.path()))
            found.push_back(entry.path());
    }
    return found;
}

// The content is pasted in unescaped: a caller that wants an escape in the JSON writes the
// backslash itself, and can just as well make the document invalid on purpose.
std::string file_element(const std::string& name, const std::string& content_text) {
    return R"({"filename": ")" + name + R"(", "encoded_content": ")" + content_text + R"("})";
}

std::string transfer(const std::vector<std::string>& elements) {
    std::string message = R"({"type": "FILE_TRANSFER", "filebuffers": [)";
    for (std::size_t i = 0; i < elements.size(); ++i)
        message += (i > 0 ? ", " : "") + elements[i];
    return message + "]}";
}

// Bytes whose Base64 text has `pads` pad characters.
std::string image(std::size_t about, int pads) {
    std::string bytes;
    // The length modulo 3 decides the padding: 0 left over gives no pad, 2 left over give one, 1
    // left over gives two. So pads 0, 1, 2 map to rests 0, 2, 1.
    const std::size_t rest = static_cast<std::size_t>((3 - pads) % 3);
    // Runs on past `about` by at most two bytes until the remainder fits: image(102400, 0) has
    // 102402 bytes, since 102400 leaves 1.
    for (std::size_t i = 0; bytes.size() < about || bytes.size() % 3 != rest; ++i)
        bytes += static_cast<char>((i * 131 + 7) & 0xff);
    return bytes;
}

// The decoder's result, or its error text.
std::string decoded_or_error(const std::vector<std::string>& pieces) {
    bridge::base64_decoder decoder;
    std::string out;
    try {
        for (const std::string& piece : pieces) {
            // The output gets no more room than the piece has characters, so feed may not write
            // more bytes than it was given. For a piece of one character that means one byte at
            // most, even when it completes a group of four.
            std::string buffer(piece.size(), '\0');
            out.append(buffer.data(), decoder.feed(piece.data(), piece.size(), buffer.data()));
        }
        // Inside the try, because a text that stops in the middle of a group can be judged only
        // once its end is known.
        decoder.finish();
    } catch (const bridge::base64_error& e) {
        // Bytes decoded before the failure are dropped, so two runs that fail compare by the error
        // text alone, wherever the cuts were.
        return std::string("error: ") + e.what();
    }
    return out;
}

// Every text cut in two and in three at every place decodes, or fails, as it does whole.
TEST(Base64InPieces, EverySplitGivesTheWholeTextsResult) {
    // Whole and padded groups, text after padding, misplaced pads, line breaks, groups cut short,
    // non-ASCII bytes and nothing at all. Which of them fail is not stated here, only that all
    // ways of decoding agree.
    const std::vector<std::string> texts = {"Zm9vYmFy",     "Zg==",   "Zm8=",     "Zm9vYg==Zm9v",
                                            "Zm8=Zg",       "Z=g==",  "=Zm9v",    "Zm9v\r\nYmFy",
                                            "Zm9vY",        "Zm9vYm", "Zg=",      "Zm9v\xc3\xa9",
                                            "Zg==\xc3\xa9", "Zg== x", "AAEC/w==", ""};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string whole = decoded_or_error({text});
        std::string in_place = text;
        try {
            // The one-call decoder reads and writes the same buffer, so this also holds it to the
            // result, and the error text, of the piecewise one.
            in_place.resize(
                bridge::decode_base64(in_place.data(), in_place.size(), in_place.data()));
        } catch (const bridge::base64_error& e) {
            in_place = std::string("error: ") + e.what();
        }
        EXPECT_EQ(whole, in_place);
        for (std::size_t i = 0; i <= text.size(); ++i) {
            // Starting at i lets the middle piece be empty, which covers the cuts in two, and the
            // ends give empty first and last pieces. A text of 8 characters has 45 such pairs.
            for (std::size_t j = i; j <= text.size(); ++j) {
                EXPECT_EQ(
                    decoded_or_error({text.substr(0, i), text.substr(i, j - i), text.substr(j)}),
                    whole)
                    << "cut at " << i << " and " << j;
            }
        }
    }
}

class StreamedMessages : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        program_ = fs::path(dir_.path().toStdString());
        // The bridge keeps this folder as process-wide state, so every test sets it anew before
        // any message is handled.
        bridge::set_program_folder(program_);
        bridge::set_gdb_start_delay(std::chrono::milliseconds(0));
        test_support::install_host_gdb(program_);
        // GDB runs from the first transfer on; files other than main.elf leave it alone, so
        // that each case's reply is the transfer's own.
        if (bridge::dbg_instance.load() == nullptr) {
            // The instance outlives a test, so only the first test in the process has to start it.
            // The output is captured just to keep it out of the test log, and success is judged by
            // the assertion below.
            testing::internal::CaptureStdout();
            bridge::handle_message(transfer({file_element("main.elf", "RUxGAQ==")}), false);
            testing::internal::GetCapturedStdout();
        }
        ASSERT_NE(bridge::dbg_instance.load(), nullptr);
    }

    fs::path debug() const { return program_ / "debug"; }

    // The debug folder as a test case starts it: absent, or holding an old main.elf.
    void prepare(bool with_old_image) {
        // Removing the whole folder also clears what an earlier run wrote, so that the runs
        // compared start alike.
        fs::remove_all(debug());
        if (with_old_image) {
            fs::create_directories(debug());
            test_support::write_file(debug() / "main.elf", "old image");
        }
    }

    outcome whole(const std::string& message) {
        testing::internal::CaptureStdout();
        const std::string reply = bridge::handle_message(message, false);
        return observe(reply, testing::internal::GetCapturedStdout());
    }

    // The message cut into pieces of `piece` bytes, and further at `cuts`.
    outcome streamed(const std::string& message, std::size_t piece,
                     std::vector<std::size_t> cuts = {}, std::size_t threshold = kThreshold) {
        auto stream = bridge::begin_command_message(false, threshold);
        // Adds the regular cuts to the caller's own. A piece as long as the message adds none,
        // which leaves just the cuts that were passed in.
        for (std::size_t at = piece; at < message.size(); at += piece)
            cuts.push_back(at);
        cuts.push_back(message.size());
        // The caller's cuts come first in the list, and an end before `from` would make the length
        // wrap around. For 10 bytes, pieces of 4 and a cut at 5, the ends become 4, 5, 8, 10 and
        // the pieces 4, 1, 3 and 2 bytes long.
        std::sort(cuts.begin(), cuts.end());
        testing::internal::CaptureStdout();
        std::size_t from = 0;
        for (const std::size_t to : cuts) {
            stream->piece(message.data() + from, to - from);
            from = to;
        }
        const std::string reply = stream->finish();
        return observe(reply, testing::internal::GetCapturedStdout());
    }

    outcome observe(const std::string& reply, const std::string& log) {
        outcome o{reply, {}, fs::is_directory(debug()), {}};
        for (const std::string& line : test_support::lines_of(log)) {
            // Only error lines are compared, so other log output may differ between the two
            // routes.
            if (line.starts_with("Error:"))
                o.errors.push_back(line);
        }
        if (o.folder_exists) {
            // Every entry is recorded, temporary files included, so one left by a single route
            // already makes the outcomes unequal.
            for (const auto& entry : fs::directory_iterator(debug()))
                o.files[entry.path().filename().string()] = read_file(entry.path());
        }
        return o;
    }

    // The message whole, then in pieces of every size given: the same outcome each time, from the
    // same start, and no temporary file left. Returns the outcome.
    outcome expect_same_in_pieces(const std::string& message, bool with_old_image,
                                  const std::vector<std::size_t>& pieces = {1, 3, 64, 1000}) {
        prepare(with_old_image);
        const outcome expected = whole(message);
        // One byte cuts everywhere, 3 runs out of step with the groups of four, 64 stays below the
        // test threshold of 256, and 1000 passes it within a single piece.
        for (const std::size_t piece : pieces) {
            prepare(with_old_image);
            EXPECT_EQ(streamed(message, piece), expected) << "pieces of " << piece << " bytes";
        }
        return expected;
    }

    QTemporaryDir dir_;
    fs::path program_;
};

// A content split at every offset within a Base64 group, with every number of pad characters,
// where the cut falls while the content is being spooled.
struct split_case {
    int pads;
    std::size_t offset;  // within the group of four
};

void PrintTo(const split_case& c, std::ostream* os) {
    *os << c.pads << " pads, offset " << c.offset;
}

class SplitContent : public StreamedMessages, public testing::WithParamInterface<split_case> {};

TEST_P(SplitContent, DecodesAsTheWholeMessageDoes) {
    const std::string bytes = image(100 << 10, GetParam().pads);
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(std::count(text.begin(), text.end(), '='), GetParam().pads);
    const std::string message = transfer({file_element("image.bin", text)});
    const std::size_t content = message.find(text);
    // After the bridge's own threshold, at the given offset of a group, and in the last group.
    const std::size_t in_spooling = content + (80 << 10) + GetParam().offset;
    // The text's length is a multiple of four, so this counts from the start of the last group.
    // With two pads, offset 2 cuts just before the first '=' and offset 3 between the two.
    const std::size_t in_last_group = content + text.size() - 4 + GetParam().offset;
    prepare(true);
    const outcome expected = whole(message);
    EXPECT_EQ(expected.reply, kTransferred);
    EXPECT_EQ(expected.files.at("image.bin"), bytes);
    for (const std::size_t cut : {in_spooling, in_last_group}) {
        prepare(true);
        // The piece size is the whole message, so it arrives in exactly two parts, divided at
        // `cut`.
        EXPECT_EQ(streamed(message, message.size(), {cut}, bridge::SPOOL_THRESHOLD), expected)
            << "cut at " << cut - content << " of " << text.size();
    }
}

std::vector<split_case> split_cases() {
    std::vector<split_case> cases;
    for (int pads = 0; pads <= 2; ++pads) {
        for (std::size_t offset = 0; offset < 4; ++offset)
            cases.push_back({pads, offset});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Groups, SplitContent, testing::ValuesIn(split_cases()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must be unique.
                             return "pads" + std::to_string(info.param.pads) + "_offset" +
                                    std::to_string(info.param.offset);
                         });

// Contents of every kind, cut at every byte: those the scanner spools whole, those it gives up on
// part way (the rest stays in the message), and those that make the document invalid.
struct content_case {
    const char* name;
    std::string message;
    // Stated for each case, since comparing the two routes alone would accept the same wrong reply
    // from both.
    std::string reply;
};

void PrintTo(const content_case& c, std::ostream* os) {
    *os << c.name;
}

class ContentInPieces : public StreamedMessages,
                        public testing::WithParamInterface<content_case> {};

TEST_P(ContentInPieces, GivesTheWholeMessagesOutcome) {
    for (const bool with_old_image : {false, true}) {
        SCOPED_TRACE(with_old_image ? "over an old image" : "into no folder");
        const outcome expected = expect_same_in_pieces(GetParam().message, with_old_image);
        EXPECT_EQ(expected.reply, GetParam().reply);
        // Equal outcomes would not reveal a temporary file that both routes leave, so the folder
        // is checked by itself too.
        EXPECT_EQ(temporary_files(debug()), std::vector<fs::path>{});
    }
}

std::string long_text(std::size_t groups) {
    // A multiple of three bytes needs no padding, so the text is exactly 4 * groups characters and
    // more text can be appended on a group boundary.
    return base64_encode(image(groups * 3, 0));
}

std::vector<content_case> content_cases() {
    const std::string t = long_text(200);  // 800 characters, past the test threshold
    const auto one = [](const std::string& text) {
        return transfer({file_element("image.bin", text)});
    };
    std::string wrapped;  // MIME-style line breaks, written as escapes
    // 800 characters make ten lines of 76 and one of 40, each followed by its escapes.
    for (std::size_t i = 0; i < t.size(); i += 76)
        wrapped += t.substr(i, 76) + "\\r\\n";
    std::string slashes = t;  // a slash escaped as some writers do
    // The search resumes two characters on, past the escape just written. Any earlier and it would
    // find that same slash again and never end.
    for (std::size_t at = slashes.find('/'); at != std::string::npos;
         at = slashes.find('/', at + 2))
        slashes.replace(at, 1, "\\/");
    const std::string unknown = R"({"status": "Unknown command type"})";
    const std::string opened =
        R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "image.bin", "encoded_content": ")";
    // The odd part mostly follows t, so spooling is under way when it arrives. As t ends on a
    // group boundary, one more "A" leaves a single character over and "AA" leaves two. The four
    // escaped slashes form a whole group, so that case has slashes whatever t holds. The
    // duplicate's 400 characters are whole groups too and again exceed the threshold. In the
    // "../outside" case the first element fails, so the second, though already received, must not
    // be written.
    return {
        {"spooled_whole", one(t), kTransferred},
        {"line_break_escapes", one(wrapped), kTransferred},
        {"escaped_slashes", one(slashes + "\\/\\/\\/\\/"), kTransferred},
        {"short_content_kept", one("Zm9vYmFy"), kTransferred},
        {"padding_then_more_text", one(t + "Zg==" + t), kTransferred},
        {"blank_after_spooling", one(t + " " + t), kTransferred},
        {"unicode_escape_letter_after_spooling", one(t + "\\u0041AAA"), kTransferred},
        {"tab_escape_after_spooling", one(t + "\\t" + t), kTransferred},
        {"non_ascii_escape_after_spooling", one(t + "\\u00e9"), kGeneric},
        {"lone_surrogate_after_spooling", one(t + "\\ud800AAAA"), kGeneric},
        {"raw_non_ascii_after_spooling", one(t + "\xc3\xa9"), kGeneric},
        {"one_character_over", one(t + "A"), kGeneric},
        {"unpadded_group", one(t + "AA"), kGeneric},
        {"raw_control_character_after_spooling", one(t + "\x01" + t), kGeneric},
        {"bad_escape_after_spooling", one(t + "\\q"), kGeneric},
        {"bad_unicode_escape_after_spooling", one(t + "\\u00zz"), kGeneric},
        {"trailing_garbage", one(t) + " x", kGeneric},
        {"second_document", one(t) + " {}", kGeneric},
        {"unclosed_content", opened + t, kGeneric},
        {"unclosed_object", one(t).substr(0, one(t).size() - 1), kGeneric},
        {"content_not_in_filebuffers",
         R"({"type": "FILE_TRANSFER", "other": {"encoded_content": ")" + t +
             R"("}, "filebuffers": [{"filename": "a.bin", "encoded_content": "YWE="}]})",
         kTransferred},
        {"later_duplicate_wins",
         transfer({R"({"filename": "image.bin", "encoded_content": ")" + t +
                   R"(", "encoded_content": ")" + t.substr(0, 400) + "\"}"}),
         kTransferred},
        {"earlier_failure_leaves_spooled_unused",
         transfer({file_element("../outside", t), file_element("image.bin", t)}), kGeneric},
        {"not_a_transfer", R"({"type": "OTHER", "encoded_content": ")" + t + "\"}", unknown},
        {"content_name_inside_a_list",
         R"({"type": "FILE_TRANSFER", "filebuffers": ["encoded_content": ")" + t + "\"]}",
         kGeneric},
        {"escaped_name_kept_in_memory",
         transfer({R"({"filename": "image.bin", "encoded\u005fcontent": ")" + t + "\"}"}),
         kTransferred},
    };
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContentInPieces, testing::ValuesIn(content_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A transfer is not all or nothing: files are written in order, and the one that fails to decode
// is left created but empty. The streamed route has to reproduce that, although it decodes the
// contents before the message is complete.
TEST_F(StreamedMessages, SecondFileFailingLeavesTheFirstWrittenAndTheSecondEmpty) {
    const std::string first = image(120 << 10, 1);
    const std::string message =
        transfer({file_element("first.bin", base64_encode(first)),
                  file_element("second.bin", base64_encode(image(90 << 10, 0)) + "A")});
    prepare(false);
    const outcome expected = whole(message);
    prepare(false);
    const outcome got = streamed(message, 4096, {}, bridge::SPOOL_THRESHOLD);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.reply, kGeneric);
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_NE(got.errors[0].find("one more than a multiple of four (file second.bin)"),
              std::string::npos)
        << got.errors[0];
    // The exact map also rules out leftover temporary files.
    EXPECT_EQ(got.files,
              (std::map<std::string, std::string>{{"first.bin", first}, {"second.bin", ""}}));
}

// A message the connection drops: nothing of it is acted on.
TEST_F(StreamedMessages, AbandonedMessageLeavesEverythingAsItWas) {
    const std::string text = long_text(400);
    const std::string message = transfer({file_element("main.elf", text)});
    const std::size_t content = message.find(text);
    for (const bool with_old_image : {false, true}) {
        // The cuts fall before the threshold, in the middle of the content, just after its closing
        // quote, and one byte before the end of the message. In the last two the content is
        // complete, yet it must stay in its temporary file until finish is called.
        for (const std::size_t cut :
             {content + 100, content + 1000, content + text.size() + 1, message.size() - 1}) {
            SCOPED_TRACE(cut);
            prepare(with_old_image);
            auto stream = bridge::begin_command_message(false, kThreshold);
            stream->piece(message.data(), cut);
            if (cut > content + kThreshold) {
                EXPECT_EQ(temporary_files(debug()).size(), 1u) << "the content is spooled";
            }
            stream->abandon();
            // Spooling creates the debug folder if there is none, so abandon has to remove it
            // again, but only in that case.
            EXPECT_EQ(fs::exists(debug()), with_old_image);
            if (with_old_image) {
                EXPECT_EQ(temporary_files(debug()), std::vector<fs::path>{});
                EXPECT_EQ(read_file(debug() / "main.elf"), "old image");
            }
        }
    }
}

// Binary messages are gathered whole, whatever their encoding.
TEST_F(StreamedMessages, BinaryMessageInPiecesIsHandledWhole) {
    // 400 characters, past the threshold, so the length alone would qualify the content for
    // spooling.
    const std::string message = transfer({file_element("a.bin", long_text(100))});
    prepare(false);
    testing::internal::CaptureStdout();
    const std::string whole_reply = bridge::handle_message(message, true);
    testing::internal::GetCapturedStdout();
    const std::string whole_file = read_file(debug() / "a.bin");
    prepare(false);
    auto stream = bridge::begin_command_message(true, kThreshold);
    for (std::size_t at = 0; at < message.size(); at += 100)
        stream->piece(message.data() + at, std::min<std::size_t>(100, message.size() - at));
    // The last piece may be shorter than 100 bytes. The reply and the file are compared with those
    // of the whole message.
    EXPECT_EQ(stream->finish(), whole_reply);
    EXPECT_EQ(whole_reply, kTransferred);
    EXPECT_EQ(read_file(debug() / "a.bin"), whole_file);
}

// The real transport in this process, with the dispatch as its handler.
class StreamedOverTheWire : public StreamedMessages {
  protected:
    void SetUp() override {
        StreamedMessages::SetUp();
        // The server is set up before the thread starts, so the loop already has work and run()
        // does not return at once.
        bridge::start_ws_server(loop_, bridge::command_handler());
        thread_ = std::thread([this] { loop_.run(); });
    }

    void TearDown() override {
        // The server keeps the loop busy, so run() returns only after stop(). The join must follow
        // before the members go, since destroying a thread that is still joinable ends the
        // process.
        loop_.stop();
        thread_.join();
    }

    // Waits until `done` holds, for at most five seconds.
    template <typename Condition>
    static bool eventually(Condition done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Asks once more after the deadline, so a condition met during the last sleep still
        // counts.
        return done();
    }

    boost::asio::io_context loop_;
    std::thread thread_;
};

TEST_F(StreamedOverTheWire, LargeUploadArrivesWholeAndLeavesNoTemporaryFile) {
    // 3 << 20 is divisible by three, so two pads add one byte: 3145729 bytes, or 4194308
    // characters of Base64.
    const std::string bytes = image(3 << 20, 2);
    prepare(true);
    test_support::ws_client client;
    EXPECT_EQ(client.request(transfer({file_element("image.bin", base64_encode(bytes))})),
              kTransferred);
    EXPECT_EQ(read_file(debug() / "image.bin"), bytes);
    // Checked with no wait, so the temporary file must be gone by the time the reply is sent.
    EXPECT_EQ(temporary_files(debug()), std::vector<fs::path>{});
    // The connection goes on with small messages, which arrive whole.
    EXPECT_EQ(client.request(R"({"type": "OTHER"})"), R"({"status": "Unknown command type"})");
}

TEST_F(StreamedOverTheWire, MessageCutOffMidFileLeavesTheOldImageAndNoTemporaryFile) {
    prepare(true);
    namespace beast = boost::beast;
    // A plain Beast client, because the test needs a message that is begun and never finished.
    boost::asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    ws.next_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8765));
    ws.handshake("127.0.0.1", "/");
    const std::string start =
        R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "main.elf", "encoded_content": ")" +
        long_text(200 << 10);
    // `false` marks the frame as not the last of its message, so the server keeps waiting for more
    // after these 819200 characters of content.
    ws.write_some(false, boost::asio::buffer(start));  // the message goes on, but never comes
    ASSERT_TRUE(eventually([&] { return !temporary_files(debug()).empty(); }))
        << "the content was not spooled as it arrived";
    // Closes the TCP socket without a WebSocket closing handshake, as a lost connection would. The
    // wait above ensures that there is a temporary file to clean up by then.
    ws.next_layer().close();
    EXPECT_TRUE(eventually([&] { return temporary_files(debug()).empty(); }));
    EXPECT_EQ(read_file(debug() / "main.elf"), "old image");
    // The bridge serves on.
    test_support::ws_client client;
    EXPECT_EQ(client.request(R"({"type": "OTHER"})"), R"({"status": "Unknown command type"})");
}

}  // namespace
