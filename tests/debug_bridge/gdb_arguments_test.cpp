// How GDB is given its program image and which bridge folders a GDB for Windows cannot work in.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gdb_arguments.h"

namespace {

namespace fs = std::filesystem;

TEST(GdbElfLocation, BareNameInTheImagesFolder) {
    const fs::path folder = fs::path(u8"esp32 t\u00f6\u00f6ls \u0436") / "debug-bridge" / "debug";
    const bridge::gdb_elf_location location = bridge::elf_location(folder / "main.elf");
    EXPECT_EQ(location.working_folder, folder);
    EXPECT_EQ(location.argument, "main.elf");

    const bridge::gdb_elf_location bare = bridge::elf_location("main.elf");
    EXPECT_TRUE(bare.working_folder.empty());
    EXPECT_EQ(bare.argument, "main.elf");
}

TEST(GdbFolderProblem, NoneWhereGdbTakesBytesAsTheyAre) {
    EXPECT_FALSE(bridge::folder_problem_for_gdb(fs::path(u8"/home/j\u00f6rg/\u0436/bridge"), 0));
}

#ifdef _WIN32

struct folder_case {
    const char* label;
    const char8_t* folder;
    unsigned code_page;
    const char* named;  // nullptr: GDB works from there
};

void PrintTo(const folder_case& value, std::ostream* out) {
    *out << value.label;
}

class GdbFolderProblem : public testing::TestWithParam<folder_case> {};

TEST_P(GdbFolderProblem, NamesTheFolderAndTheLetter) {
    const folder_case& c = GetParam();
    const auto problem = bridge::folder_problem_for_gdb(fs::path(c.folder), c.code_page);
    if (c.named == nullptr) {
        EXPECT_FALSE(problem) << *problem;
        return;
    }
    ASSERT_TRUE(problem);
    const std::u8string folder = fs::path(c.folder).make_preferred().u8string();
    EXPECT_NE(problem->find(std::string(folder.begin(), folder.end())), std::string::npos)
        << *problem;
    EXPECT_NE(problem->find(c.named), std::string::npos) << *problem;
    EXPECT_NE(problem->find("Move the bridge's folder"), std::string::npos) << *problem;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, GdbFolderProblem,
    testing::Values(folder_case{"ascii", u8"C:/Tools/bridge", 1252, nullptr},
                    folder_case{"inside_the_code_page", u8"C:/esp32 t\u00f6\u00f6ls", 1252,
                                nullptr},
                    folder_case{"outside_the_code_page", u8"C:/esp32 t\u00f6\u00f6ls \u0436", 1252,
                                "\xd0\xb6 (U+0436)"},
                    folder_case{"inside_another_code_page", u8"C:/esp32 \u0436", 1251, nullptr},
                    folder_case{"user_name_in_chinese", u8"C:/Users/\u5434\u5176\u8363/bridge",
                                1252, "U+5434"}));

#endif

}  // namespace
