// The counter read from real "espefuse summary --format json" output and from broken forms.

#include <gtest/gtest.h>

#include "tool_runner/efuse_summary.h"
#include "utility_test_support.h"

namespace {

// Hands whole summary texts straight to flash_crypt_cnt_from_summary and checks the counter it
// returns, or the summary_error it throws.
TEST(EfuseSummary, ReadsTheCounterOfRealOutput) {
    EXPECT_EQ(flash_crypt_cnt_from_summary(
                  fixture_text(QStringLiteral("espefuse-summary-esp32-cnt7.txt"))),
              7u);
    EXPECT_EQ(flash_crypt_cnt_from_summary(
                  fixture_text(QStringLiteral("espefuse-summary-esp32-blank.txt"))),
              0u);
}

TEST(EfuseSummary, TheObjectAfterTheLastMarkerCountsAndOtherFormsAreRefused) {
    const QString marker = QStringLiteral("=== Run \"summary\" command ===\n");
    EXPECT_EQ(flash_crypt_cnt_from_summary(marker + R"({"FLASH_CRYPT_CNT": {"value": 1}})" + "\n" +
                                           marker + R"({"FLASH_CRYPT_CNT": {"value": 3}})"),
              3u);
    // Without a marker the whole text is read as the object, and an object that lacks the counter
    // gives 0 instead of an error.
    EXPECT_EQ(flash_crypt_cnt_from_summary(QStringLiteral(R"({"OTHER": {"value": 1}})")), 0u);
    // A boolean, a fraction or a negative number is refused, not converted: true must not pass as
    // 1, nor 1.5 be cut to 1.
    for (const char* broken :
         {"not json", R"({"FLASH_CRYPT_CNT": {"value": true}})",
          R"({"FLASH_CRYPT_CNT": {"value": 1.5}})", R"({"FLASH_CRYPT_CNT": {"value": -1}})"}) {
        EXPECT_THROW(flash_crypt_cnt_from_summary(QString::fromUtf8(broken)), summary_error)
            << broken;
    }
}

}  // namespace
