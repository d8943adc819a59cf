// The bridge's log file: the size bound with its one older file, and the copy of the standard
// streams into it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "bridge_process.h"
#include "logs/output_log.h"
#include "messages.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

using test_support::lines_of;

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test an empty folder that disappears with the fixture. The tests pass only the path
// of the current log; the name of the older file is what the log is expected to derive from it.
class LogFolder : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    fs::path folder() const { return fs::path(dir_.path().toStdString()); }
    fs::path log() const { return folder() / "debug-bridge.log"; }
    fs::path previous() const { return folder() / "debug-bridge.previous.log"; }

    QTemporaryDir dir_;
};

// One run of the log: the lines go in one after the other under a limit in bytes, and the two
// texts are what the files must hold afterwards.
struct bound_case {
    const char* name;
    std::uintmax_t limit;
    std::vector<std::string> lines;
    std::string current;
    std::string previous;  // empty: no previous file
};

class LogBound : public LogFolder, public testing::WithParamInterface<bound_case> {};

// The move comes before the line that would pass the limit. With a limit of 8, "aaa" and "bbb"
// fill the file exactly, and "ccc" would make it 12, so the file is put aside first and "ccc"
// begins a new one. "eee" repeats this, and the file with "ccc" and "ddd" takes the place of the
// one with "aaa" and "bbb".
TEST_P(LogBound, KeepsTheNewestLinesInAtMostTwoFiles) {
    bridge::log_file file(log(), GetParam().limit);
    for (const std::string& line : GetParam().lines)
        ASSERT_TRUE(file.write_line(line));
    // The file is read while the log object still holds it, so each line must have left the
    // program by the time write_line returns.
    EXPECT_EQ(read_file(log()), GetParam().current);
    if (GetParam().previous.empty()) {
        // The whole folder is compared rather than the two known names, so a leftover file under
        // any other name fails the test.
        EXPECT_EQ(folder_names(folder()), std::vector<std::string>{"debug-bridge.log"});
    } else {
        EXPECT_EQ(read_file(previous()), GetParam().previous);
        EXPECT_EQ(folder_names(folder()),
                  (std::vector<std::string>{"debug-bridge.log", "debug-bridge.previous.log"}));
    }
    EXPECT_LE(fs::file_size(log()), std::max<std::uintmax_t>(GetParam().limit, 100));
}

// Lines of four bytes with their line break.
INSTANTIATE_TEST_SUITE_P(
    Limits, LogBound,
    testing::Values(
        bound_case{"fits_exactly", 8, {"aaa", "bbb"}, "aaa\nbbb\n", ""},
        bound_case{"one_line_over", 8, {"aaa", "bbb", "ccc"}, "ccc\n", "aaa\nbbb\n"},
        // The older file is replaced, never a third one made.
        bound_case{"twice_over", 8, {"aaa", "bbb", "ccc", "ddd", "eee"}, "eee\n", "ccc\nddd\n"},
        // A line longer than the bound still goes in whole, in a file of its own.
        bound_case{"line_longer_than_the_bound",
                   8,
                   {"aaa", std::string(100, 'x'), "bbb"},
                   "bbb\n",
                   std::string(100, 'x') + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The size has to start from the file on disk. Counted from zero, the new line would seem to fit
// and would be appended to the old ones.
TEST_F(LogFolder, ALaterStartAppendsAndCountsWhatIsThereAlready) {
    test_support::write_file(log(), "old1\nold2\n");
    bridge::log_file file(log(), 12);
    ASSERT_TRUE(file.write_line("new"));
    EXPECT_EQ(read_file(log()), "new\n") << "10 bytes there and 4 more exceed 12";
    EXPECT_EQ(read_file(previous()), "old1\nold2\n");
}

TEST_F(LogFolder, AnUnwritableFileReportsFalseAndNeverThrows) {
    // A regular file stands where the log's folder would have to be, so neither the folder nor the
    // log can be created, whatever rights the user has.
    test_support::write_file(folder() / "not-a-folder", "");
    bridge::log_file file(folder() / "not-a-folder" / "debug-bridge.log");
    EXPECT_FALSE(file.write_line("lost"));
    EXPECT_FALSE(file.write_line("lost again"));
}

// Something that keeps the file from being put aside (on Windows: a viewer holding the previous
// file, a virus scanner, a second bridge), made here in ways that refuse a rename even to root.
struct rename_blocker {
    const char* name;
    bool (*block)(const fs::path& folder, const fs::path& previous);  // false: cannot here
    // Has to bear being called twice, and also after a block that did not work, because the test
    // calls it and TearDown calls it again.
    void (*unblock)(const fs::path& folder, const fs::path& previous);
};

// Sets or clears the flag that forbids changing, renaming or replacing a file, even for root. The
// result is false where the command is missing, the user lacks the right or the file system has no
// such flag; the test is then skipped, so the command's own message is discarded.
bool set_immutable(const fs::path& path, bool on) {
    const std::string command =
        std::string("chattr ") + (on ? "+i" : "-i") + " '" + path.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// GoogleTest finds this function by its name and uses it to show the parameter; without it the
// struct would be printed as raw bytes.
void PrintTo(const rename_blocker& blocker, std::ostream* os) {
    *os << blocker.name;
}

class BlockedRotation : public LogFolder, public testing::WithParamInterface<rename_blocker> {
  protected:
    // Runs before the temporary folder is deleted, which could not succeed while a file or the
    // folder is still immutable. It also covers a test that stopped at an ASSERT halfway.
    void TearDown() override { GetParam().unblock(folder(), previous()); }
};

// Lines of five bytes with their line break.
std::vector<std::string> numbered_lines(int first, int last) {
    // Both ends are included. The padding gives three digits up to 99, so "L009" and "L010" have
    // the same length and the byte counts in the test can be worked out from the line numbers
    // alone.
    std::vector<std::string> lines;
    for (int n = first; n <= last; ++n)
        lines.push_back("L" + std::string(n < 10 ? "00" : "0") + std::to_string(n));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST_P(BlockedRotation, KeepsEveryLineAndRotatesOnceTheMoveWorksAgain) {
    test_support::write_file(previous(), "older\n");
    // The log is opened and filled before the block is set up, so what fails later is the move
    // alone and not the opening of the file.
    bridge::log_file file(log(), 40);
    for (const std::string& line : numbered_lines(1, 8))  // exactly the limit
        ASSERT_TRUE(file.write_line(line));
    if (!GetParam().block(folder(), previous()))
        GTEST_SKIP() << "this file system or user cannot block a rename that way";
    // One of the blockers puts a folder in place of the previous file, and then there is no older
    // text to compare.
    const bool previous_is_file = fs::is_regular_file(previous());
    // The ninth line tries the move, and then every tenth byte more.
    for (const std::string& line : numbered_lines(9, 19))
        ASSERT_TRUE(file.write_line(line));
    // The file now holds 95 bytes, more than twice its limit: while the move fails, keeping every
    // line comes before keeping the bound.
    EXPECT_EQ(read_file(log()), joined(numbered_lines(1, 19)));
    if (previous_is_file) {
        EXPECT_EQ(read_file(previous()), "older\n");
    }

    // The same log object goes on after this, so it must recover by itself, without being opened
    // again.
    GetParam().unblock(folder(), previous());
    for (const std::string& line : numbered_lines(20, 25))
        ASSERT_TRUE(file.write_line(line));

    // Line 19 tried last, at 90 bytes; line 20 reaches 100 and line 21 would pass it.
    EXPECT_EQ(read_file(previous()), joined(numbered_lines(1, 20)));
    // Five lines make 25 bytes. They stay together because the limit of 40 counts from the start
    // of the new file again.
    EXPECT_EQ(read_file(log()), joined(numbered_lines(21, 25)));
}

INSTANTIATE_TEST_SUITE_P(
    Blockers, BlockedRotation,
    testing::Values(
        rename_blocker{"previous_is_a_folder_with_a_file",
                       [](const fs::path&, const fs::path& previous) {
                           // The file has to go first, since a folder cannot be created under a
                           // name that is taken.
                           fs::remove(previous);
                           fs::create_directory(previous);
                           // An empty folder might be replaced by a rename on some systems; one
                           // with a file in it is not.
                           test_support::write_file(previous / "held", "x");
                           return true;
                       },
                       [](const fs::path&, const fs::path& previous) {
                           // On the second call the name belongs to a regular file, the log that
                           // was moved there meanwhile, and that one must stay.
                           if (fs::is_directory(previous))
                               fs::remove_all(previous);
                       }},
        rename_blocker{
            "previous_cannot_be_replaced",
            [](const fs::path&, const fs::path& previous) { return set_immutable(previous, true); },
            [](const fs::path&, const fs::path& previous) { set_immutable(previous, false); }},
        rename_blocker{
            "folder_refuses_renames",
            [](const fs::path& folder, const fs::path&) { return set_immutable(folder, true); },
            [](const fs::path& folder, const fs::path&) { set_immutable(folder, false); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Everything written to the standard streams reaches the log, each whole line once, behind a
// time stamp; the streams themselves carry exactly what they did before.
class StreamCopy : public LogFolder {
  protected:
    // Tests stop the log themselves to read complete output, so this is often a second stop. It
    // matters when an ASSERT ends a test early, as the copy would otherwise reach into the next
    // test.
    void TearDown() override { bridge::stop_output_log(); }

    // The log's lines, each checked for its stamp and returned without it.
    std::vector<std::string> logged_lines() const {
        static const std::regex stamped(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*))");
        std::vector<std::string> lines;
        for (const std::string& line : lines_of(read_file(log()))) {
            std::smatch match;
            // A line without a stamp fails here but still adds an empty entry, so the number of
            // lines stays right for the caller.
            EXPECT_TRUE(std::regex_match(line, match, stamped)) << line;
            lines.push_back(match[2]);
        }
        return lines;
    }
};

TEST_F(StreamCopy, LinesOfBothStreamsAreStampedWhileTheStreamsStayUnchanged) {
    // The captures redirect the file descriptors below the streams. What they collect is therefore
    // the text after it has gone through the copy, which shows whether the copy changed it.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bridge::start_output_log(log());
    std::cout << "Error:  the message is not a JSON object" << std::endl;
    std::cerr << "debug-bridge: a note" << std::endl;
    // A lone carriage return ends a line in the log, and a carriage return with a line feed ends
    // just one, so no empty line appears between "progress 20 %" and "windows line".
    std::cout << "progress 10 %\rprogress 20 %\r\nwindows line\r\n" << std::flush;
    std::cout << "half a line";
    // Read while the log is running and "half a line" is still open: the five lines before it must
    // be there already, without waiting for the stop.
    const std::vector<std::string> before_the_end = logged_lines();
    std::cout << " and its end\n" << std::flush;
    bridge::stop_output_log();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(out,
              "Error:  the message is not a JSON object\nprogress 10 %\rprogress 20 %\r\nwindows "
              "line\r\nhalf a line and its end\n");
    EXPECT_EQ(err, "debug-bridge: a note\n");
    EXPECT_EQ(before_the_end.size(), 5u) << "a line is logged only once it is whole";
    // Both streams share one log, so the note from the error stream stands between the output
    // lines, where it was written.
    EXPECT_EQ(logged_lines(), (std::vector<std::string>{
                                  "Error:  the message is not a JSON object",
                                  "debug-bridge: a note",
                                  "progress 10 %",
                                  "progress 20 %",
                                  "windows line",
                                  "half a line and its end",
                              }));
}

TEST_F(StreamCopy, LinesFromTwoThreadsStayWhole) {
    constexpr int LINES = 400;
    testing::internal::CaptureStdout();
    bridge::start_output_log(log());
    auto writer = [](char letter) {
        // The line is built with its line break beforehand, so each write hands the stream one
        // piece of 61 bytes.
        const std::string line = std::string(60, letter) + "\n";
        for (int i = 0; i < LINES; ++i)
            std::cout << line;
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    std::cout.flush();
    bridge::stop_output_log();
    // The text is not needed, but the call ends the capture and gives standard output back.
    testing::internal::GetCapturedStdout();

    const std::vector<std::string> lines = logged_lines();
    // The count catches lost and doubled lines, the loop below catches mixed ones.
    ASSERT_EQ(lines.size(), 2u * LINES);
    for (const std::string& line : lines) {
        EXPECT_TRUE(line == std::string(60, 'a') || line == std::string(60, 'b')) << line;
    }
}

// "std::cerr << a << b << std::endl" hands the stream its pieces one by one; other threads'
// pieces come between them.
TEST_F(StreamCopy, LinesWrittenInPiecesFromManyThreadsStayWhole) {
    constexpr int THREADS = 4;
    constexpr int LINES = 300;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bridge::start_output_log(log());
    auto writer = [](int thread) {
        for (int n = 0; n < LINES; ++n) {
            // Even numbers go to one stream and odd ones to the other, so each thread changes
            // streams after every line. Its lines must still reach the log in the order of their
            // numbers.
            std::ostream& stream = n % 2 == 0 ? std::cout : std::cerr;
            stream << "thread " << thread << " line " << n << std::endl;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back(writer, i);
    for (std::thread& thread : threads)
        thread.join();
    bridge::stop_output_log();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    // Each thread's lines, whole and in the order it wrote them.
    std::vector<std::vector<int>> seen(THREADS);
    static const std::regex whole(R"(thread (\d) line (\d+))");
    for (const std::string& line : logged_lines()) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        // The thread number is used as an index with a range check, so a digit above 3 throws
        // instead of writing past the end.
        seen.at(std::stoul(match[1])).push_back(std::stoi(match[2]));
    }
    std::vector<int> all(LINES);
    for (int n = 0; n < LINES; ++n)
        all[n] = n;
    // Comparing with the full run from 0 to 299 finds a missing, a repeated and a misplaced line
    // in one step.
    for (int i = 0; i < THREADS; ++i)
        EXPECT_EQ(seen[i], all) << "thread " << i;
}

// A line begun under one log and not ended is dropped with it; the next log starts clean.
TEST_F(StreamCopy, ALogStartedAnewHoldsNoTextPendingFromTheOldOne) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bridge::start_output_log(folder() / "old.log");
    std::cout << "stale output";
    std::cerr << "stale error";
    // This thread has ended before the next log starts, so the piece it left behind must be
    // dropped although its writer no longer exists.
    std::thread([] { std::cout << "stale from another thread"; }).join();
    // Starts the second log without stopping the first, so starting has to replace a running log.
    bridge::start_output_log(log());
    std::cout << "fresh output" << std::endl;
    std::cerr << "fresh error" << std::endl;
    bridge::stop_output_log();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(logged_lines(), (std::vector<std::string>{"fresh output", "fresh error"}));
}

TEST_F(StreamCopy, AnUnwritableLogIsMentionedOnceAndTheStreamsGoOn) {
    test_support::write_file(folder() / "not-a-folder", "");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bridge::start_output_log(folder() / "not-a-folder" / "debug-bridge.log");
    std::cout << "first" << std::endl;
    std::cout << "second" << std::endl;
    std::cerr << "third" << std::endl;
    // Taken while the copy is still in place: a log that cannot be written must not put the
    // streams into a failed state.
    const bool stream_ok = std::cout.good() && std::cerr.good();
    bridge::stop_output_log();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(stream_ok);
    EXPECT_EQ(out, "first\nsecond\n");
    const std::vector<std::string> err_lines = lines_of(err);
    // Three lines were lost to the log, yet the error stream holds one notice and the test's own
    // line. The notice goes to the error stream only, which is why standard output is compared
    // unchanged above.
    ASSERT_EQ(err_lines.size(), 2u) << err;
    // Only the start is compared, because the rest of the message may give the system's own words
    // for the failure.
    EXPECT_TRUE(err_lines[0].starts_with("debug-bridge: cannot write the log file \"" +
                                         (folder() / "not-a-folder").string()))
        << err;
    EXPECT_EQ(err_lines[1], "third");
}

// A stream whose reader has gone (a closed console) must not stop the log, nor make the stream
// refuse later lines.
TEST_F(StreamCopy, AFailingStreamStillLogsEveryLine) {
    std::streambuf* own = std::cout.rdbuf();
    struct refusing_buffer : std::streambuf {
        // Both ways into the buffer report failure, for blocks of text and for single characters.
        // A stream writing to it directly would set its bad bit at the first line and ignore the
        // next.
        std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
        int_type overflow(int_type) override { return traits_type::eof(); }
    } refusing;
    std::cout.rdbuf(&refusing);
    // Comes after the exchange of buffers, so that the log finds the refusing buffer under the
    // stream.
    bridge::start_output_log(log());
    std::cout << "one" << std::endl;
    std::cout << "two" << std::endl;
    const bool stream_ok = std::cout.good();
    bridge::stop_output_log();
    // The two changes are undone in reverse order, the log first. The stream's own buffer must be
    // back before the function ends, because the refusing one is a local object.
    std::cout.rdbuf(own);

    EXPECT_TRUE(stream_ok);
    EXPECT_EQ(logged_lines(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
