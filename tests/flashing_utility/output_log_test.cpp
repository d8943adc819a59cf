// The utility's log file in its data folder: what a person can send with a bug report.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <iostream>

#include "logs/output_log.h"
#include "utility_test_support.h"
#include "utils/state.h"
#include "utils/working_folders.h"

namespace {

QStringList file_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

struct bound_case {
    const char* name;
    qint64 limit;
    QStringList lines;
    QStringList current;
    QStringList previous;  // empty: no previous file
};

class LogBound : public ::testing::TestWithParam<bound_case> {};

TEST_P(LogBound, KeepsTheNewestLinesInAtMostTwoFiles) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("flashing-utility.log"));
    log_file file(path.toStdString(), GetParam().limit);
    for (const QString& line : GetParam().lines) {
        ASSERT_TRUE(file.write_line(line.toStdString()));
    }
    EXPECT_EQ(file_lines(path), GetParam().current);
    const QString previous = folder.filePath(QStringLiteral("flashing-utility.previous.log"));
    EXPECT_EQ(file_lines(previous), GetParam().previous);
    EXPECT_LE(QDir(folder.path()).entryList(QDir::Files).size(), 2);
}

// Lines of four bytes with their line break.
INSTANTIATE_TEST_SUITE_P(
    Limits, LogBound,
    ::testing::Values(
        bound_case{"fits_exactly", 8, {"aaa", "bbb"}, {"aaa", "bbb"}, {}},
        bound_case{"one_line_over", 8, {"aaa", "bbb", "ccc"}, {"ccc"}, {"aaa", "bbb"}},
        bound_case{"twice_over", 8, {"aaa", "bbb", "ccc", "ddd", "eee"}, {"eee"}, {"ccc", "ddd"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Something that keeps the file from being put aside (on Windows: a viewer holding the previous
// file, a virus scanner, a second utility), made here in ways that refuse a rename even to root.
struct rename_blocker {
    const char* name;
    bool (*block)(const QString& folder, const QString& previous);  // false: cannot here
    void (*unblock)(const QString& folder, const QString& previous);
};

void PrintTo(const rename_blocker& blocker, std::ostream* os) {
    *os << blocker.name;
}

bool set_immutable(const QString& path, bool on) {
    return QProcess::execute(QStringLiteral("chattr"),
                             {on ? QStringLiteral("+i") : QStringLiteral("-i"), path}) == 0;
}

void write_text(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(text);
}

// Lines of five bytes with their line break.
QStringList numbered_lines(int first, int last) {
    QStringList lines;
    for (int n = first; n <= last; ++n) {
        lines << QStringLiteral("L%1").arg(n, 3, 10, QLatin1Char('0'));
    }
    return lines;
}

class BlockedRotation : public ::testing::TestWithParam<rename_blocker> {
  protected:
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }
    void TearDown() override { GetParam().unblock(folder_.path(), previous()); }

    QString log() const { return folder_.filePath(QStringLiteral("flashing-utility.log")); }
    QString previous() const {
        return folder_.filePath(QStringLiteral("flashing-utility.previous.log"));
    }

    QTemporaryDir folder_;
};

TEST_P(BlockedRotation, KeepsEveryLineAndRotatesOnceTheMoveWorksAgain) {
    write_text(previous(), "older\n");
    log_file file(log().toStdString(), 40);
    for (const QString& line : numbered_lines(1, 8)) {  // exactly the limit
        ASSERT_TRUE(file.write_line(line.toStdString()));
    }
    if (!GetParam().block(folder_.path(), previous())) {
        GTEST_SKIP() << "this file system or user cannot block a rename that way";
    }
    const bool previous_is_file = QFileInfo(previous()).isFile();
    // The ninth line tries the move, and then every tenth byte more.
    for (const QString& line : numbered_lines(9, 19)) {
        ASSERT_TRUE(file.write_line(line.toStdString()));
    }
    EXPECT_EQ(file_lines(log()), numbered_lines(1, 19));
    if (previous_is_file) {
        EXPECT_EQ(file_lines(previous()), QStringList{"older"});
    }

    GetParam().unblock(folder_.path(), previous());
    for (const QString& line : numbered_lines(20, 25)) {
        ASSERT_TRUE(file.write_line(line.toStdString()));
    }

    // Line 19 tried last, at 90 bytes; line 20 reaches 100 and line 21 would pass it.
    EXPECT_EQ(file_lines(previous()), numbered_lines(1, 20));
    EXPECT_EQ(file_lines(log()), numbered_lines(21, 25));
}

INSTANTIATE_TEST_SUITE_P(
    Blockers, BlockedRotation,
    ::testing::Values(
        rename_blocker{"previous_is_a_folder_with_a_file",
                       [](const QString&, const QString& previous) {
                           QFile::remove(previous);
                           QDir().mkpath(previous);
                           write_text(previous + QStringLiteral("/held"), "x");
                           return true;
                       },
                       [](const QString&, const QString& previous) {
                           if (QFileInfo(previous).isDir()) {
                               QDir(previous).removeRecursively();
                           }
                       }},
        rename_blocker{
            "previous_cannot_be_replaced",
            [](const QString&, const QString& previous) { return set_immutable(previous, true); },
            [](const QString&, const QString& previous) { set_immutable(previous, false); }},
        rename_blocker{
            "folder_refuses_renames",
            [](const QString& folder, const QString&) { return set_immutable(folder, true); },
            [](const QString& folder, const QString&) { set_immutable(folder, false); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The log as the running utility keeps it, against fixture chip tools.
class UtilityLog : public main_window_test {
  protected:
    void SetUp() override {
        main_window_test::SetUp();
        set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
        start_output_log(log_path());
    }
    void TearDown() override {
        stop_output_log();
        main_window_test::TearDown();
    }

    QString log_path() const {
        return QDir(folders.data_folder).filePath(QStringLiteral("flashing-utility.log"));
    }

    // The log's lines, each checked for its time stamp and returned without it.
    QStringList logged_lines() const {
        static const QRegularExpression stamped(
            QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*)$)"));
        QStringList lines;
        for (const QString& line : file_lines(log_path())) {
            const QRegularExpressionMatch match = stamped.match(line);
            EXPECT_TRUE(match.hasMatch()) << line.toStdString();
            lines << match.captured(1);
        }
        return lines;
    }
};

// A burn's command line, as on standard output, and the tool's own lines that the utility passes
// on, each once.
TEST_F(UtilityLog, HoldsTheBurnsCommandLinesAndTheToolsOutput) {
    write_espefuse(
        temporary_file(QStringLiteral("summary.txt"),
                       fixture_text(QStringLiteral("espefuse-summary-esp32-blank.txt"))));
    click(QStringLiteral("Enable Flash Encryption"));
    ASSERT_EQ(fake.messages.size(), 1U) << err->text();

    const QStringList logged = logged_lines();
    for (const std::string& line : out->lines()) {
        EXPECT_EQ(logged.count(QString::fromStdString(line)), 1) << line;
    }
    EXPECT_EQ(
        logged.count(QStringLiteral(
            "espefuse --port COM3 --chip esp32 burn_efuse FLASH_CRYPT_CNT 1 --do-not-confirm")),
        1);
    // Both burns passed the fixture's output on.
    const QString burn_output = fixture_text(QStringLiteral("espefuse-burn-output.txt"));
    const QString first_burn_line = burn_output.split(QLatin1Char('\n')).first().trimmed();
    ASSERT_FALSE(first_burn_line.isEmpty());
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [&](const QString& line) { return line.trimmed() == first_burn_line; }),
              2)
        << logged.join('\n').toStdString();
}

// A run whose output the utility reads and that fails: the report with everything the tool
// printed lands in the log, line by line.
TEST_F(UtilityLog, HoldsTheCapturedOutputOfAFailedRun) {
    write_tool(QStringLiteral("espefuse"),
               QStringLiteral("echo 'A fatal error occurred: Failed to connect to ESP32'\n"
                              "echo 'serial port COM3 is busy' >&2\nexit 2\n"));
    click(QStringLiteral("Enable Flash Encryption"));

    const QStringList logged = logged_lines();
    const auto report = std::find_if(logged.begin(), logged.end(), [](const QString& line) {
        return line.startsWith(
            QStringLiteral("Error in the action of \"Enable Flash Encryption\""));
    });
    ASSERT_NE(report, logged.end()) << logged.join('\n').toStdString();
    const QStringList after(report, logged.end());
    EXPECT_TRUE(
        after.contains(QStringLiteral("A fatal error occurred: Failed to connect to ESP32")))
        << after.join('\n').toStdString();
    EXPECT_TRUE(after.contains(QStringLiteral("serial port COM3 is busy")))
        << after.join('\n').toStdString();
    EXPECT_EQ(logged.count(QStringLiteral("serial port COM3 is busy")), 1);
}

// A log that cannot be written (a folder stands where the file would be) is mentioned once; the
// actions work as before.
TEST_F(UtilityLog, AnUnwritableLogLeavesTheUtilityWorking) {
    stop_output_log();
    ASSERT_TRUE(QDir().mkpath(log_path()));
    start_output_log(log_path());
    write_tool(QStringLiteral("esptool"),
               QStringLiteral("echo 'Chip erase completed successfully'\n"));
    click(QStringLiteral("Erase Flash"));
    click(QStringLiteral("Erase Flash"));

    ASSERT_EQ(fake.messages.size(), 2U) << err->text();
    EXPECT_EQ(fake.messages[1].text, QStringLiteral("Flash erased successfully"));
    const std::string errors = err->text();
    EXPECT_NE(errors.find("cannot write the log file"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("cannot write the log file"), errors.rfind("cannot write the log file"))
        << "mentioned once: " << errors;
}

}  // namespace
