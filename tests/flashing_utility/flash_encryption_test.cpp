// Flash encryption control through its two buttons, against a fixture espefuse that prints real
// summary output.

#include <QFile>

#include "actions/flash_encryption.h"
#include "tool_runner/efuse_summary.h"
#include "utility_test_support.h"
#include "utils/state.h"

namespace {

// Presses the enable and disable buttons of the main window and checks the espefuse runs, echoed
// lines, messages and stored argument that follow. Each test first sets up a fixture espefuse with
// a chosen summary and exit statuses, then clicks, then reads what the tool recorder, the fake
// dialogs and the state hold. Three parameterised fixtures share the helpers of one base: they
// vary the counter, the form of the summary text, and the run that fails. The fixture tool must be
// written before the click, because the action has ended when the click returns.
const QString MARKER = QStringLiteral("=== Run \"summary\" command ===");
const QString FINAL_MESSAGE = QStringLiteral(
    "Flash Encryption is enabled and this setting can no longer be changed for the device");

// The real summary of a board whose counter is 7, with the counter's value text replaced.
QString summary_with_counter_value(const QString& value_text) {
    QString summary = fixture_text(QStringLiteral("espefuse-summary-esp32-cnt7.txt"));
    // The search for the value starts at this entry, so an equal "value" text of an earlier eFuse
    // is not replaced by mistake.
    const qsizetype block = summary.indexOf(QStringLiteral("\"FLASH_CRYPT_CNT\": {"));
    // The comma is part of the pattern, so 7 cannot match the start of a longer number such as 70
    // or 7.5.
    const QString original = QStringLiteral("\"value\": 7,");
    const qsizetype value = summary.indexOf(original, block);
    // Both positions are tested before the replacement, so a changed fixture stops the test here
    // instead of giving it a summary with the wrong counter.
    if (block < 0 || value < 0) {
        throw std::runtime_error("unexpected summary fixture");
    }
    // The new text goes in as it is, without quotes or checks. That lets callers pass forms such
    // as 7.0, null or "3" with its own quotation marks, as well as plain numbers.
    return summary.replace(value, original.size(),
                           QStringLiteral("\"value\": ") + value_text + ',');
}

// Serves both as the echoed line and as the expected command line of the run. This works because
// none of the arguments holds a blank, so joining them with blanks gives the same text.
QString counter_burn_line(quint64 value) {
    return QStringLiteral(
               "espefuse --port COM3 --chip esp32 burn_efuse FLASH_CRYPT_CNT %1 "
               "--do-not-confirm")
        .arg(value);
}

const QString CONFIG_BURN_LINE = QStringLiteral(
    "espefuse --port COM3 --chip esp32 burn_efuse FLASH_CRYPT_CONFIG 0xF --do-not-confirm");

// Base of the parameterised fixtures below. It adds a selected port, control over what espefuse
// prints and returns, and text forms of the recorded runs that are easy to compare.
class FlashEncryption : public main_window_test {
  protected:
    void SetUp() override {
        main_window_test::SetUp();
        // The expected command lines all name this port, so it has to be in the state before a
        // button is pressed.
        set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
    }

    // The three statuses are the exit statuses of the summary run, the counter burn and the config
    // burn, in the order in which an enable action makes these runs. With the defaults each run
    // succeeds.
    void use_summary(const QString& text, int summary_status = 0, int counter_burn_status = 0,
                     int config_burn_status = 0) const {
        write_espefuse(temporary_file(QStringLiteral("summary.txt"), text), summary_status,
                       counter_burn_status, config_burn_status);
    }

    // Counters 0 and 7 have fixture files of their own. Any other value is patched into the text
    // of the file for 7, so the rest of that summary stays the same.
    void use_counter(quint64 counter) const {
        if (counter == 0) {
            use_summary(fixture_text(QStringLiteral("espefuse-summary-esp32-blank.txt")));
        } else if (counter == 7) {
            use_summary(fixture_text(QStringLiteral("espefuse-summary-esp32-cnt7.txt")));
        } else {
            use_summary(summary_with_counter_value(QString::number(counter)));
        }
    }

    // The result is the text by which click finds the button, so it must match the window's
    // captions exactly.
    static QString caption(flash_encryption_change change) {
        return change == flash_encryption_change::enable
                   ? QStringLiteral("Enable Flash Encryption")
                   : QStringLiteral("Disable Flash Encryption");
    }

    // Converts to the element type of out->lines(), so that the two lists can be compared
    // directly.
    static std::vector<std::string> as_lines(const QStringList& lines) {
        std::vector<std::string> result;
        for (const QString& line : lines) {
            result.push_back(line.toStdString());
        }
        return result;
    }

    // The whole command lines of the tool runs, in order.
    std::vector<std::string> runs() const {
        std::vector<std::string> result;
        // The blanks between arguments are lost as boundaries here: an argument that holds a blank
        // would look like two. The espefuse arguments expected in these tests have none.
        for (const QStringList& line : tools->command_lines()) {
            result.push_back(line.join(QLatin1Char(' ')).toStdString());
        }
        return result;
    }
};

const std::string SUMMARY_RUN = "espefuse --port COM3 summary --format json";

// One row of the counter tables: the pressed button, the counter in the summary, the value that
// must be burned and the message that must appear. Rows are filled by position, so the order of
// the fields matters.
struct counter_case {
    flash_encryption_change change;
    quint64 counter;
    std::optional<quint64> burned;  // new counter value, if the action burns
    const char* message;
};

// GoogleTest finds this function through the parameter's namespace and uses it to describe a
// failed row. Without it the report would show the raw bytes of the struct.
void PrintTo(const counter_case& value, std::ostream* os) {
    *os << (value.change == flash_encryption_change::enable ? "enable" : "disable") << " at "
        << value.counter;
}

class FlashEncryptionCounter : public FlashEncryption,
                               public ::testing::WithParamInterface<counter_case> {};

// Compares one click with its row. For enable at counter 3 the runs must be the summary, the burn
// of 7 and the config burn; for disable at 1 the summary and the burn of 3; for a row without a
// burned value the summary alone.
TEST_P(FlashEncryptionCounter, BurnsWhatTheCounterAllowsAndRecordsTheArgumentAfterTheMessage) {
    const counter_case& row = GetParam();
    const bool enabling = row.change == flash_encryption_change::enable;
    use_counter(row.counter);

    click(caption(row.change));

    // Holds the burn lines only. The summary run is expected among the runs but not in the output,
    // so it is not echoed to the user.
    QStringList echoed;
    std::vector<std::string> expected_runs{SUMMARY_RUN};
    if (row.burned) {
        echoed << counter_burn_line(*row.burned);
        // Only enabling burns the config eFuse, and it does so after the counter. Disabling burns
        // the counter alone.
        if (enabling) {
            echoed << CONFIG_BURN_LINE;
        }
    }
    for (const QString& line : echoed) {
        expected_runs.push_back(line.toStdString());
    }
    EXPECT_EQ(runs(), expected_runs);
    EXPECT_EQ(out->lines(), as_lines(echoed));

    // Stops the test if there is not exactly one message, since the lines below read the first
    // element. The error text is added because a failed action reports there.
    ASSERT_EQ(fake.messages.size(), 1U) << err->text();
    EXPECT_EQ(fake.messages[0].kind, QStringLiteral("information"));
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Flash Encryption"));
    EXPECT_EQ(fake.messages[0].text, QString::fromUtf8(row.message));
    // The fake dialog notes the argument at the moment the message is shown. An unset value at
    // that point proves that the action stores it only afterwards.
    EXPECT_EQ(fake.messages[0].flash_enc_arg, std::nullopt) << "recorded before the message";
    // The argument follows the pressed button even when nothing was burned: enable at counter 1
    // still stores "--encrypt". After disable the key must hold an empty text, which differs from
    // a key that was never set.
    EXPECT_EQ(state_text(KEY_FLASH_ENC_ARG), enabling ? QStringLiteral("--encrypt") : QString());
}

const char* const ENABLED_2 =
    "Flash Encryption enabled successfully. Please note that flash encryption can be disabled 2 "
    "more times on this device";
const char* const ENABLED_1 =
    "Flash Encryption enabled successfully. Please note that flash encryption can be disabled 1 "
    "more times on this device";
const char* const ENABLED_0 =
    "Flash Encryption enabled successfully. Please note that flash encryption can be disabled 0 "
    "more times on this device";
// The text has no blank after the first full stop. The comparison is exact, so the constant must
// keep that form.
const char* const DISABLED_2 =
    "Flash Encryption disabled successfully.Please note that flashing can be enabled 2 more times "
    "on this device";
const char* const DISABLED_1 =
    "Flash Encryption disabled successfully.Please note that flashing can be enabled 1 more times "
    "on this device";
const char* const ALREADY_ENABLED = "Flash Encryption is already enabled";
const char* const ALREADY_DISABLED = "Flash Encryption is already disabled";
const char* const FINAL =
    "Flash Encryption is enabled and this setting can no longer be changed for the device";

// Short names for the two changes, used by the tables here and by the failed-run test further
// down.
constexpr auto ENABLE = flash_encryption_change::enable;
constexpr auto DISABLE = flash_encryption_change::disable;

// Enable burns when the counter has an even number of set bits and is below 31, and the new value
// is twice the old one plus 1: 0 gives 1, 3 gives 7, 15 gives 31. Counter 40 has two set bits but
// still gets the final message, so the upper limit goes before the parity.
INSTANTIATE_TEST_SUITE_P(Enable, FlashEncryptionCounter,
                         ::testing::Values(counter_case{ENABLE, 0, 1, ENABLED_2},
                                           counter_case{ENABLE, 1, std::nullopt, ALREADY_ENABLED},
                                           counter_case{ENABLE, 2, std::nullopt, ALREADY_ENABLED},
                                           counter_case{ENABLE, 3, 7, ENABLED_1},
                                           counter_case{ENABLE, 5, 11, ENABLED_0},
                                           counter_case{ENABLE, 7, std::nullopt, ALREADY_ENABLED},
                                           counter_case{ENABLE, 15, 31, ENABLED_0},
                                           counter_case{ENABLE, 31, std::nullopt, FINAL},
                                           counter_case{ENABLE, 40, std::nullopt, FINAL}),
                         [](const auto& info) {
                             // GoogleTest requires test names that are unique within a suite and
                             // made of letters and digits. The counter suffices because no table
                             // lists one twice.
                             return "Counter" + std::to_string(info.param.counter);
                         });

// The mirror of the enable table: an odd number of set bits leads to a burn, an even number to
// "already disabled". For example, 1 gives 3 and 7 gives 15, while 3 burns nothing. From 31 on
// both buttons give the same final message.
INSTANTIATE_TEST_SUITE_P(
    Disable, FlashEncryptionCounter,
    ::testing::Values(counter_case{DISABLE, 0, std::nullopt, ALREADY_DISABLED},
                      counter_case{DISABLE, 1, 3, DISABLED_2},
                      counter_case{DISABLE, 2, 5, DISABLED_1},
                      counter_case{DISABLE, 3, std::nullopt, ALREADY_DISABLED},
                      counter_case{DISABLE, 5, std::nullopt, ALREADY_DISABLED},
                      counter_case{DISABLE, 7, 15, DISABLED_1},
                      counter_case{DISABLE, 15, std::nullopt, ALREADY_DISABLED},
                      counter_case{DISABLE, 31, std::nullopt, FINAL},
                      counter_case{DISABLE, 40, std::nullopt, FINAL}),
    [](const auto& info) { return "Counter" + std::to_string(info.param.counter); });

// At counter 31 neither button burns anything, yet each click replaces the stored argument, so it
// depends on the last action and not on the counter.
TEST_F(FlashEncryption, TheLastFinishedActionDecidesTheArgument) {
    use_counter(31);
    click(caption(ENABLE));
    EXPECT_EQ(state_text(KEY_FLASH_ENC_ARG), QStringLiteral("--encrypt"));
    click(caption(DISABLE));
    EXPECT_EQ(state_text(KEY_FLASH_ENC_ARG), QString());
    ASSERT_EQ(fake.messages.size(), 2U);
    // When the second message appears, the value of the first action is still in place; the
    // disable action replaces it only after the message.
    EXPECT_EQ(fake.messages[1].flash_enc_arg, QStringLiteral("--encrypt"));
}

// One form of summary output. The output is a QString, not a literal, because many rows are built
// from the fixture text when the table is made.
struct summary_case {
    const char* name;
    QString output;
    std::optional<quint64> burned;  // by the enable action; nothing: the summary is refused
};

void PrintTo(const summary_case& value, std::ostream* os) {
    *os << value.name;
}

// The value text is inserted unquoted, so the caller decides which kind of JSON value it becomes.
QString counter_json(const QString& value_text) {
    return QStringLiteral("{\n  \"FLASH_CRYPT_CNT\": {\"bit_len\": 7, \"value\": %1}\n}\n")
        .arg(value_text);
}

class FlashEncryptionSummary : public FlashEncryption,
                               public ::testing::WithParamInterface<summary_case> {};

// Always presses enable, since the burned value shows which counter was read: 7 can only come from
// 3, and 11 from 5. A refused summary must leave no burn, no message and no changed argument.
TEST_P(FlashEncryptionSummary, IsReadAfterTheLastMarkerOrRefusedBeforeAnyBurn) {
    const summary_case& row = GetParam();
    use_summary(row.output);
    // An empty text is stored first, so a refused summary can be shown to leave it alone and an
    // accepted one to replace it.
    set_state_text(KEY_FLASH_ENC_ARG, QString());

    click(caption(ENABLE));

    if (row.burned) {
        const std::vector<std::string> expected{SUMMARY_RUN,
                                                counter_burn_line(*row.burned).toStdString(),
                                                CONFIG_BURN_LINE.toStdString()};
        EXPECT_EQ(runs(), expected) << err->text();
        EXPECT_EQ(fake.messages.size(), 1U);
        EXPECT_EQ(state_text(KEY_FLASH_ENC_ARG), QStringLiteral("--encrypt"));
    } else {
        // The summary run is the only one, which shows that the text is checked before an eFuse is
        // written.
        EXPECT_EQ(runs(), std::vector<std::string>{SUMMARY_RUN});
        EXPECT_TRUE(fake.messages.empty());
        EXPECT_EQ(state_text(KEY_FLASH_ENC_ARG), QString());
        // The error report must name both the summary and the button's action, so that the user
        // can tell which step failed.
        EXPECT_NE(err->text().find("eFuse summary"), std::string::npos) << err->text();
        EXPECT_NE(err->text().find("Enable Flash Encryption"), std::string::npos) << err->text();
    }
}

// The object after the last marker counts: in MarkerTwice the counter is 3, so 7 is burned, where
// the first object would give 1. With no marker the whole text is read, and a missing counter
// entry means 0, so 1 is burned. Number forms are judged by their text: 0e0 is refused although it
// equals 0. An object before the last marker is no fallback if nothing follows it.
INSTANTIATE_TEST_SUITE_P(
    Forms, FlashEncryptionSummary,
    ::testing::Values(
        summary_case{
            "TextBeforeTheMarker",
            "Connecting....\n{\"FLASH_CRYPT_CNT\": {\"value\": 0}}\n" + MARKER + counter_json("5"),
            11},
        summary_case{"MarkerTwice", MARKER + counter_json("0") + MARKER + counter_json("3"), 7},
        summary_case{"NoMarker", counter_json("5"), 11},
        summary_case{"NoFlashCryptCnt",
                     MARKER + "{\"FLASH_CRYPT_CONFIG\": {\"value\": 15}, \"ABS_DONE_0\": {}}", 1},
        summary_case{"LastDuplicateWins",
                     MARKER + "{\"FLASH_CRYPT_CNT\": {\"value\": 1}, "
                              "\"FLASH_CRYPT_CNT\": {\"value\": 3}}",
                     7},
        summary_case{"FloatValue", summary_with_counter_value("7.0"), std::nullopt},
        summary_case{"ExponentValue", summary_with_counter_value("0e0"), std::nullopt},
        summary_case{"BooleanValue", summary_with_counter_value("true"), std::nullopt},
        summary_case{"TextValue", summary_with_counter_value("\"3\""), std::nullopt},
        summary_case{"NullValue", summary_with_counter_value("null"), std::nullopt},
        summary_case{"NegativeValue", summary_with_counter_value("-1"), std::nullopt},
        summary_case{"NoValueMember", MARKER + "{\"FLASH_CRYPT_CNT\": {\"raw_value\": \"0x00\"}}",
                     std::nullopt},
        summary_case{"CounterNotAnObject", MARKER + "{\"FLASH_CRYPT_CNT\": 3}", std::nullopt},
        summary_case{"ArrayNotObject", MARKER + "[{\"FLASH_CRYPT_CNT\": {\"value\": 3}}]",
                     std::nullopt},
        summary_case{"NotJson", "A fatal error occurred: Failed to connect to ESP32", std::nullopt},
        summary_case{"NothingAfterTheMarker", counter_json("3") + MARKER, std::nullopt},
        summary_case{"TextAfterTheObject", MARKER + counter_json("3") + "Done", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// One failing run. The three statuses are passed on to use_summary in the same order, and a status
// other than 0 marks the run that fails.
struct failed_run_case {
    const char* name;
    flash_encryption_change change;
    quint64 counter;
    int summary_status;
    int counter_burn_status;
    int config_burn_status;
    size_t runs;        // tool runs up to and including the failing one
    int failed_status;  // as named in the error report
};

void PrintTo(const failed_run_case& value, std::ostream* os) {
    *os << value.name;
}

class FlashEncryptionFailedRun : public FlashEncryption,
                                 public ::testing::WithParamInterface<failed_run_case> {};

// Lets one espefuse run fail and checks that no later run starts, that no success message appears
// and that the argument is untouched.
TEST_P(FlashEncryptionFailedRun, EndsTheActionWithoutMessageAndKeepsTheArgument) {
    const failed_run_case& row = GetParam();
    use_summary(summary_with_counter_value(QString::number(row.counter)), row.summary_status,
                row.counter_burn_status, row.config_burn_status);
    // The value that the action would set if it reached its end.
    const QString before = row.change == ENABLE ? QString() : QStringLiteral("--encrypt");
    // The starting value is the opposite of what the action stores when it succeeds: empty before
    // enable, "--encrypt" before disable. An action that stored its value despite the failure
    // would therefore be noticed.
    set_state_text(KEY_FLASH_ENC_ARG, before);

    click(caption(row.change));

    EXPECT_EQ(tools->calls().size(), row.runs);
    EXPECT_TRUE(fake.messages.empty());
    EXPECT_EQ(state_text(KEY_FLASH_ENC_ARG), before);
    EXPECT_NE(err->text().find("\"espefuse\""), std::string::npos) << err->text();
    EXPECT_NE(err->text().find("exit status " + std::to_string(row.failed_status)),
              std::string::npos)
        << err->text();
}

// In EnableConfigBurn the summary and the counter burn succeed and the third run ends with status
// 5, so 3 runs and status 5 are expected. The argument stays empty there although the counter was
// already burned.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashEncryptionFailedRun,
    ::testing::Values(failed_run_case{"EnableSummary", ENABLE, 0, 2, 0, 0, 1, 2},
                      failed_run_case{"DisableSummary", DISABLE, 1, 2, 0, 0, 1, 2},
                      failed_run_case{"EnableCounterBurn", ENABLE, 0, 0, 1, 0, 2, 1},
                      failed_run_case{"EnableConfigBurn", ENABLE, 0, 0, 0, 5, 3, 5},
                      failed_run_case{"DisableCounterBurn", DISABLE, 1, 0, 4, 0, 2, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The result is true for an odd number of set bits: 7 and 11 have three each, 40 has two. The last
// two rows cover the top bit alone and all 64 bits, so a count limited to 32 bits would fail on
// the first of them.
TEST(IsOddParity, CountsTheSetBits) {
    const std::vector<std::pair<quint64, bool>> cases{{0, false},
                                                      {1, true},
                                                      {2, true},
                                                      {3, false},
                                                      {5, false},
                                                      {7, true},
                                                      {11, true},
                                                      {31, true},
                                                      {40, false},
                                                      {0x8000000000000000ULL, true},
                                                      {0xFFFFFFFFFFFFFFFFULL, false}};
    for (const auto& [num, odd] : cases) {
        EXPECT_EQ(is_odd_parity(num), odd) << num;
    }
}

}  // namespace
