// Reading a chip tool's progress from its output: the two percentage forms of esptool, lines split
// on line feeds and carriage returns, and output cut anywhere between two reads.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "tool_runner/tool_progress.h"

namespace {

// An absent percent means the line must not be taken for progress at all, which is different from
// 0.
struct percent_case {
    const char* line;
    std::optional<int> percent;
};

TEST(ProgressPercent, ReadsBothFormsOfTheWriteAndNothingElse) {
    // The accepted rows show that fractions are cut off, so 45.2 reads as 45. The range applies to
    // the value before that cut: 100.1 is refused although it would truncate to 100. An unfinished
    // form such as "(10 %" gives nothing, so a line still arriving cannot report a wrong number.
    // "Burning efuses: 50%" shows that a percentage alone is not enough without the "Writing at
    // 0x" beginning.
    const std::vector<percent_case> cases{
        {"Writing at 0x00010000... (10 %)", 10},
        {"Writing at 0x00010000... (0 %)", 0},
        {"Writing at 0x003f4000... (100 %)", 100},
        {"Writing at 0x0001A000... (7 %)", 7},
        {"Writing at 0x00010000 [====>   ]  45.2% 12345/65536 bytes...", 45},
        {"Writing at 0x00010000 [>       ]   0.0% 0/65536 bytes...", 0},
        {"Writing at 0x00010000 [========] 100.0% 65536/65536 bytes...", 100},
        // A fraction never rounds up to a full bar before the tool is done.
        {"Writing at 0x00010000 [=======>]  99.9% 65470/65536 bytes...", 99},
        {"Writing at 0x00010000 [====>   ] 45%", 45},
        {"Writing at 0x00010000... (150 %)", std::nullopt},
        {"Writing at 0x00010000 [========] 100.1% 65600/65536 bytes...", std::nullopt},
        {"Writing at 0x00010000... (-5 %)", std::nullopt},
        {"Writing at 0x00010000...", std::nullopt},
        {"Writing at 0x00010000... (1", std::nullopt},
        {"Writing at 0x00010000... (10 %", std::nullopt},
        {"Writing at 0x00010000 [====>   ]  45.2", std::nullopt},
        {"Writing at 0xZZ... (10 %)", std::nullopt},
        {"Writing at 10000... (10 %)", std::nullopt},
        {"Erasing flash (this may take a while)...", std::nullopt},
        {"Chip erase completed successfully in 5.2s", std::nullopt},
        {"Wrote 65536 bytes (1234 compressed) at 0x00010000 in 1.2 seconds (effective 437.0 "
         "kbit/s)...",
         std::nullopt},
        {"Hash of data verified.", std::nullopt},
        {"Burning efuses: 50%", std::nullopt},
        {"", std::nullopt},
    };
    for (const percent_case& row : cases) {
        EXPECT_EQ(progress_percent(QString::fromUtf8(row.line)), row.percent) << row.line;
    }
}

TEST(DisplayedLine, DropsTerminalCodesControlCharactersAndOuterBlanks) {
    // The tab comes out as one blank, and the two blanks before the bell character count as
    // trailing once the bell is gone.
    EXPECT_EQ(displayed_line("\x1b[1;33mWARNING:\x1b[0m\tslow  \x07"),
              QStringLiteral("WARNING: slow"));
    EXPECT_EQ(displayed_line("  Connecting....  "), QStringLiteral("Connecting...."));
    // A line made only of blanks and a terminal code ends up empty.
    EXPECT_EQ(displayed_line(" \x1b[K "), QString());
}

using chunk = std::pair<output_channel, QByteArray>;
constexpr output_channel OUT = output_channel::standard_output;
constexpr output_channel ERR = output_channel::standard_error;

// One run of tool output with its expected result; the same expectation has to hold for each way
// of cutting the chunks.
struct output_case {
    const char* name;
    std::vector<chunk> chunks;
    std::vector<int> percents;  // as they change; no entry while there is none
    progress_report last;
};

// Only neighbouring repeats are merged, so a fall back to a lower value stays visible: 20, 20, 40
// gives 20, 40, while 100, 0, 50 is kept whole. Reports without a percentage are skipped.
std::vector<int> distinct_percents(const std::vector<progress_report>& reports) {
    std::vector<int> result;
    for (const progress_report& report : reports) {
        if (report.percent && (result.empty() || result.back() != *report.percent)) {
            result.push_back(*report.percent);
        }
    }
    return result;
}

struct fed {
    std::vector<progress_report> reports;
    progress_report last;
};

// Each call starts with a new tool_output_progress, so no half line or percentage carries over
// from one cut to the next.
fed feed_all(const std::vector<chunk>& chunks) {
    tool_output_progress progress;
    fed result;
    for (const auto& [channel, bytes] : chunks) {
        for (progress_report& report : progress.feed(channel, bytes)) {
            result.reports.push_back(std::move(report));
        }
    }
    // Asked for separately from the collected reports, so the test can check that the last report
    // returned by feed() matches the final state.
    result.last = progress.report();
    return result;
}

// The same output as it could come out of the pipes: every chunk cut into single bytes, and the
// whole output cut once at every position (every few positions for a long one), the channels'
// order kept.
std::vector<std::vector<chunk>> other_cuts(const std::vector<chunk>& chunks) {
    std::vector<std::vector<chunk>> cuts;
    // Flattened to single bytes with their channel, which serves both as the first cut and as the
    // source for the others.
    std::vector<chunk> bytes;
    for (const auto& [channel, data] : chunks) {
        for (const char c : data) {
            bytes.emplace_back(channel, QByteArray(1, c));
        }
    }
    cuts.push_back(bytes);
    // Up to 999 bytes each position is tried. The overlong case has 5064 bytes, so its step is 10
    // and the positions are 1, 11, 21 and so on.
    const size_t step = std::max<size_t>(1, bytes.size() / 500);
    for (size_t at = 1; at < bytes.size(); at += step) {
        std::vector<chunk> two;
        for (size_t i = 0; i < bytes.size(); ++i) {
            // A new piece starts at the cut or where the channel changes. For OUT "ab" followed by
            // ERR "c", a cut at 1 gives "a", "b", "c" and a cut at 2 gives "ab", "c". Neighbouring
            // chunks of the same channel are joined, so the original chunk borders vanish unless
            // the cut falls there.
            const bool same_piece = !two.empty() && two.back().first == bytes[i].first && i != at;
            if (same_piece) {
                two.back().second += bytes[i].second;
            } else {
                two.push_back(bytes[i]);
            }
        }
        cuts.push_back(two);
    }
    return cuts;
}

class ToolOutputProgress : public ::testing::TestWithParam<output_case> {};

// Checks the uncut output in detail first, then repeats the main expectations for each cut.
TEST_P(ToolOutputProgress, ShowsThePercentagesInOrderAndTheLastLineHoweverTheOutputIsCut) {
    const output_case& row = GetParam();
    const fed whole = feed_all(row.chunks);
    EXPECT_EQ(distinct_percents(whole.reports), row.percents);
    EXPECT_EQ(whole.last.percent, row.last.percent);
    EXPECT_EQ(whole.last.status, row.last.status);
    // Fatal, because back() on an empty vector in the next check would be undefined.
    ASSERT_FALSE(whole.reports.empty());
    EXPECT_EQ(whole.reports.back(), whole.last);
    // Each report has to differ from the one before it in percentage or status.
    for (size_t i = 1; i < whole.reports.size(); ++i) {
        EXPECT_NE(whole.reports[i], whole.reports[i - 1]) << "a report that changes nothing";
    }

    const auto cuts = other_cuts(row.chunks);
    for (size_t i = 0; i < cuts.size(); ++i) {
        SCOPED_TRACE(i == 0 ? std::string("byte by byte") : "cut at byte " + std::to_string(i));
        const fed cut = feed_all(cuts[i]);
        // The full list of reports is not compared, since a cut inside a line can add reports with
        // a partial status. The sequence of percentages and the final state must not depend on the
        // cut.
        EXPECT_EQ(distinct_percents(cut.reports), row.percents);
        EXPECT_EQ(cut.last, row.last);
        for (const progress_report& report : cut.reports) {
            ASSERT_TRUE(!report.percent || (*report.percent >= 0 && *report.percent <= 100));
        }
    }
}

// Several cases pin down rules that are easy to break. A carriage return followed by a line feed
// must not leave an empty status. Blank lines keep the previous status, and an impossible 400 %
// keeps the previous 40. Each channel needs its own unfinished line: "(1" and "0 %)" on OUT still
// make 10 with an ERR line in between. The 70 % behind 5000 other characters is lost with the cut
// part of its line, while the 80 % on the next line counts. The case names become test names, so
// they must be unique and contain only letters and digits here.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolOutputProgress,
    ::testing::Values(
        output_case{"OlderFormOneLineEach",
                    {{OUT,
                      "Compressed 65536 bytes to 1234...\n"
                      "Writing at 0x00010000... (10 %)\n"
                      "Writing at 0x00014000... (55 %)\n"
                      "Writing at 0x00018000... (100 %)\n"
                      "Wrote 65536 bytes (1234 compressed) at 0x00010000 in 0.2 seconds...\n"
                      "Hash of data verified.\n"}},
                    {10, 55, 100},
                    {100, "Hash of data verified."}},
        output_case{"OlderFormRewrittenWithCarriageReturns",
                    {{OUT,
                      "\rWriting at 0x00010000... (10 %)\rWriting at 0x00014000... (55 %)"
                      "\rWriting at 0x00018000... (100 %)\n"}},
                    {10, 55, 100},
                    {100, "Writing at 0x00018000... (100 %)"}},
        output_case{"NewerFormPaddedAndEndedWithCarriageReturnLineFeed",
                    {{OUT,
                      "Writing at 0x00010000 [>       ]   0.0% 0/65536 bytes... \r"
                      "Writing at 0x00010000 [====>   ]  45.2% 29622/65536 bytes... \r"
                      "Writing at 0x00020000 [========] 100.0% 65536/65536 bytes... \r\n"}},
                    {0, 45, 100},
                    {100, "Writing at 0x00020000 [========] 100.0% 65536/65536 bytes..."}},
        output_case{"EraseWithoutPercentage",
                    {{OUT,
                      "esptool.py v4.7.0\r\nSerial port COM3\r\nConnecting....\r\n"
                      "Erasing flash (this may take a while)...\r\n"}},
                    {},
                    {std::nullopt, "Erasing flash (this may take a while)..."}},
        output_case{"UnfinishedLastLine",
                    {{OUT, "Serial port COM3\nConnecting...._____...."}},
                    {},
                    {std::nullopt, "Connecting...._____...."}},
        output_case{"OtherLinesKeepThePercentage",
                    {{OUT,
                      "Writing at 0x00010000... (20 %)\nWARNING: slow link\n\n   \n"
                      "\x1b[33mWriting at 0x00012000... (40 %)\x1b[0m\n"
                      "Writing at 0x00013000... (400 %)\n\xff\xfe\x01 bytes\n"
                      "Writing at 0x00014000... (60 %)\nHard resetting via RTS pin...\n"}},
                    {20, 40, 60},
                    {60, "Hard resetting via RTS pin..."}},
        output_case{"ASecondImageStartsAgainFromZero",
                    {{OUT,
                      "Writing at 0x00001000... (100 %)\nWrote 4096 bytes\n"
                      "Writing at 0x00010000... (0 %)\nWriting at 0x00010000... (50 %)\n"}},
                    {100, 0, 50},
                    {50, "Writing at 0x00010000... (50 %)"}},
        output_case{"ErrorStreamBetweenTwoHalvesOfAProgressLine",
                    {{OUT, "Writing at 0x00010000... (1"},
                     {ERR, "Warning: flash size not detected\n"},
                     {OUT, "0 %)\n"},
                     {ERR, "Warning: again"}},
                    {10},
                    {10, "Warning: again"}},
        output_case{"OverlongLineIsCutNotKept",
                    {{OUT, QByteArray(5000, 'x') + "Writing at 0x00010000... (70 %)\n"},
                     {OUT, "Writing at 0x00010000... (80 %)\n"}},
                    {80},
                    {80, "Writing at 0x00010000... (80 %)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds four lines in a single chunk and expects four reports, so feed() has to report each change
// along the way and not just the state at the end.
TEST(ToolOutputProgressLines, OtherLinesChangeOnlyTheStatus) {
    const fed result = feed_all({{OUT,
                                  "Connecting....\nWriting at 0x00010000... (20 %)\n"
                                  "WARNING: slow link\nWriting at 0x00012000... (40 %)\n"}});
    // The percentage is absent until the first write line, and the warning keeps the 20 that came
    // before it.
    const std::vector<progress_report> expected{
        {std::nullopt, "Connecting...."},
        {20, "Writing at 0x00010000... (20 %)"},
        {20, "WARNING: slow link"},
        {40, "Writing at 0x00012000... (40 %)"},
    };
    EXPECT_EQ(result.reports, expected);
}

}  // namespace
