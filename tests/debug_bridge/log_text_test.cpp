// Text from the page or from GDB made safe for one log line.

#include "base/log_text.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(LogText, EscapesWhatCouldBreakOrForgeALine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain words", "plain words"},
        {"two\nlines", "two\\nlines"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\\\slash"},
        // A failure's reason with a page's text in it: the escape sequence and the tab that
        // would repaint a terminal and forge an "Error:" line stay visible as text.
        {"GDB command \"echo \x1b[2J\tError:\" failed",
         "GDB command \"echo \\x1b[2J\\tError:\" failed"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"delete\x7f", "delete\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto& [text, logged] : cases) {
        SCOPED_TRACE(logged);
        EXPECT_EQ(bridge::log_text(text), logged);
    }
}

}  // namespace
