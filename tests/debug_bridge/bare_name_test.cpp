// The bare file name rule, with the names that only Windows refuses: its separators and drive
// colon, and the names it reserves for devices, with or without an extension or trailing blanks.

#include <string>

#include <gtest/gtest.h>

#include "browser_connection/uploaded_files.h"

namespace {

// Each row carries the answer for both systems, so one table serves every build; the test reads
// only the column of the system it was built for.
struct name_case {
    const char* label;
    std::string name;
    bool bare_on_posix;
    bool bare_on_windows;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// name_case. Without it a failure would show the struct's raw bytes.
void PrintTo(const name_case& value, std::ostream* out) {
    *out << value.label;
}

class BareFileName : public testing::TestWithParam<name_case> {};

// A build for one system leaves the other column unchecked, so a changed Windows expectation needs
// a run on Windows.
TEST_P(BareFileName, FollowsTheSystemsRules) {
#ifdef _WIN32
    EXPECT_EQ(bridge::is_bare_file_name(GetParam().name), GetParam().bare_on_windows);
#else
    EXPECT_EQ(bridge::is_bare_file_name(GetParam().name), GetParam().bare_on_posix);
#endif
}

// The "nul" row gives its length, since the string would otherwise end at the null byte and become
// the valid name "a". The "non_ascii" literal is split because the "f" after \xbc would be read as
// one more hex digit. Superscripts 1 to 3 count as device digits after COM and LPT, while
// superscript 4 and the two digits of COM10 do not. The labels become test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, BareFileName,
    testing::Values(
        name_case{"plain", "main.elf", true, true},
        name_case{"non_ascii",
                  "pr\xc3\xbc"
                  "fung \xd0\xb6.elf",
                  true, true},
        name_case{"empty", "", false, false}, name_case{"dot", ".", false, false},
        name_case{"dot_dot", "..", false, false}, name_case{"slash", "a/b", false, false},
        name_case{"nul", std::string("a\0b", 3), false, false},
        name_case{"backslash", "a\\b", true, false}, name_case{"colon", "c:d", true, false},
        name_case{"con", "CON", true, false}, name_case{"nul_lower_ext", "nul.txt", true, false},
        name_case{"aux_trailing_blank", "aux .elf", true, false},
        name_case{"prn", "Prn", true, false}, name_case{"conin", "CONIN$", true, false},
        name_case{"com1", "COM1", true, false}, name_case{"com0", "com0.bin", true, false},
        name_case{"lpt9", "LPT9", true, false},
        name_case{"com_superscript_1", "COM\xc2\xb9", true, false},
        name_case{"com_superscript_2", "com\xc2\xb2.txt", true, false},
        name_case{"lpt_superscript_3", "LPT\xc2\xb3", true, false},
        name_case{"lpt_superscript_1", "LPT\xc2\xb9.elf", true, false},
        name_case{"com_two_digits", "COM10", true, true},
        name_case{"com_superscript_4", "COM\xe2\x81\xb4", true, true},
        name_case{"con_inside", "CONSOLE.txt", true, true},
        name_case{"com_without_digit", "COM.txt", true, true}),
    [](const testing::TestParamInfo<name_case>& info) { return info.param.label; });

}  // namespace
