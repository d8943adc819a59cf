// Which chip tools Windows would run through cmd.exe, and which arguments cmd.exe would read as
// commands there.

#include <gtest/gtest.h>

#include "tool_runner/batch_tool.h"

namespace {

// Checks two questions asked before a chip tool is started: whether its file name makes it a batch
// program, and whether its arguments hold a character that cmd.exe would interpret. The first goes
// by the last extension alone, in any case, so "esptool.bat.exe" and a folder named "bat" do not
// count. The second is a table of argument lists, each with the argument and character to be
// reported, or none.
TEST(BatchProgram, IsABatOrCmdFileInAnyCase) {
    for (const char* program : {"C:/tools/esptool.bat", "C:/tools/ESPTOOL.CMD", "esptool.Bat"})
        EXPECT_TRUE(is_batch_program(QString::fromUtf8(program))) << program;
    for (const char* program :
         {"C:/tools/esptool.exe", "C:/tools/esptool.bat.exe", "C:/bat/esptool", "esptool.cmdx"})
        EXPECT_FALSE(is_batch_program(QString::fromUtf8(program))) << program;
}

struct hazard_case {
    const char* label;
    QStringList arguments;
    QString argument;  // empty: no hazard
    QChar character;
};

void PrintTo(const hazard_case& value, std::ostream* out) {
    *out << value.label;
}

class BatchHazard : public testing::TestWithParam<hazard_case> {};

TEST_P(BatchHazard, NamesTheFirstCharacterThatCmdWouldInterpret) {
    const auto hazard = find_batch_hazard(GetParam().arguments);
    // An empty expected argument stands for a list that must pass, so nothing may be reported.
    if (GetParam().argument.isEmpty()) {
        EXPECT_FALSE(hazard.has_value());
        return;
    }
    ASSERT_TRUE(hazard.has_value());
    EXPECT_EQ(hazard->argument, GetParam().argument);
    EXPECT_EQ(hazard->character, GetParam().character);
}

// Blanks, parentheses, backslashes and non-ASCII letters are common in Windows paths and must not
// be reported.
const QString SAFE_IMAGE = QString::fromUtf8("C:\\esp32 t\xc3\xb6\xc3\xb6ls \xd0\xb6\\app (1).bin");

// The order of the search shows in two rows: "a<b>c" reports '<', the earlier character, and "x&y"
// is reported before "p%q".
INSTANTIATE_TEST_SUITE_P(
    Arguments, BatchHazard,
    testing::Values(
        hazard_case{"blanks_parentheses_and_letters_pass", {"--port", "COM3", SAFE_IMAGE}, {}, {}},
        hazard_case{"no_arguments", {}, {}, {}},
        hazard_case{"ampersand", {"write_flash", "C:\\a&b\\app.bin"}, "C:\\a&b\\app.bin", '&'},
        hazard_case{"percent", {"C:\\%TEMP%\\app.bin"}, "C:\\%TEMP%\\app.bin", '%'},
        hazard_case{"caret", {"a^b"}, "a^b", '^'}, hazard_case{"pipe", {"a|b"}, "a|b", '|'},
        hazard_case{"redirections", {"a<b>c"}, "a<b>c", '<'},
        hazard_case{"exclamation", {"wow!.bin"}, "wow!.bin", '!'},
        hazard_case{"quote", {"a\"b"}, "a\"b", '"'},
        hazard_case{"line_break", {"a\nb"}, "a\nb", '\n'},
        hazard_case{"first_argument_holding_one_wins", {"ok", "x&y", "p%q"}, "x&y", '&'}),
    [](const testing::TestParamInfo<hazard_case>& info) { return info.param.label; });

}  // namespace
