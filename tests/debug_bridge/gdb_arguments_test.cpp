// Paths on the command line of a GDB for Windows, which reads them in the ANSI code page: kept
// when the code page holds them, else in their short 8.3 form, else refused with what to do; and
// the start-up check of the bridge's folder.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "debugger_connection/gdb_arguments.h"

namespace {

namespace fs = std::filesystem;

TEST(GdbPathUnchanged, WhereGdbTakesBytesAsTheyAre) {
    const std::string path = "/home/j\xc3\xb6rg/\xd0\xb6/debug/main.elf";
    EXPECT_EQ(bridge::path_for_gdb(path, 0), path);
    EXPECT_FALSE(bridge::folder_problem_for_gdb(path, 0));
}

#ifdef _WIN32

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// A folder with a file in it, named with letters inside and outside code page 1252.
class GdbPath : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / "gdb_arguments_test";
        fs::remove_all(root_);
        for (const fs::path& folder : {inside_, outside_}) {
            fs::create_directories(root_ / folder);
            std::ofstream(root_ / folder / "xtensa-esp32-elf-gdb.exe") << "x";
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    const fs::path inside_ = u8"esp32 t\u00f6\u00f6ls";
    const fs::path outside_ = u8"esp32 \u0436";
};

TEST_F(GdbPath, KeptWhenTheCodePageHoldsIt) {
    for (const fs::path& path : {root_ / "missing.elf", root_ / inside_ / "main.elf"})
        EXPECT_EQ(bridge::path_for_gdb(utf8(path), 1252), utf8(path));
    const fs::path cyrillic = root_ / outside_ / "xtensa-esp32-elf-gdb.exe";
    EXPECT_EQ(bridge::path_for_gdb(utf8(cyrillic), 1251), utf8(cyrillic));
}

TEST_F(GdbPath, ShortFolderWhereTheCodePageLacksALetter) {
    const fs::path file = root_ / outside_ / "xtensa-esp32-elf-gdb.exe";
    const auto given = bridge::path_for_gdb(utf8(file), 1252);
    ASSERT_TRUE(given) << "no short name: 8.3 names are switched off for this drive";
    EXPECT_EQ(given->find("\xd0\xb6"), std::string::npos) << *given;
    EXPECT_TRUE(given->ends_with("\\xtensa-esp32-elf-gdb.exe")) << *given;
    EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(given->begin(), given->end())), file))
        << *given;
    EXPECT_FALSE(bridge::folder_problem_for_gdb(utf8(root_ / outside_), 1252));
}

// In a double-byte code page: a folder with letters outside ASCII goes in its short form even
// where the code page holds them (日 is written without a backslash byte, 表 with one), an ASCII
// path as it is, and a file name with a backslash byte is refused.
TEST_F(GdbPath, DoubleByteCodePageGetsShortFolders) {
    const fs::path ascii = root_ / "main.elf";
    EXPECT_EQ(bridge::path_for_gdb(utf8(ascii), 932), utf8(ascii));
    for (const fs::path& folder : {fs::path(u8"esp32 \u65e5"), fs::path(u8"esp32 \u8868")}) {
        fs::create_directories(root_ / folder);
        const fs::path file = root_ / folder / "main.elf";
        const auto given = bridge::path_for_gdb(utf8(file), 932);
        ASSERT_TRUE(given) << utf8(file);
        EXPECT_TRUE(std::all_of(given->begin(), given->end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80;
        })) << *given;
        EXPECT_TRUE(given->ends_with("\\main.elf")) << *given;
        EXPECT_FALSE(bridge::folder_problem_for_gdb(utf8(root_ / folder), 932));
    }
    EXPECT_FALSE(bridge::path_for_gdb(utf8(root_ / u8"\u8868.elf"), 932));
}

TEST_F(GdbPath, RefusedWithoutAShortForm) {
    const fs::path missing = root_ / outside_ / "missing";
    EXPECT_FALSE(bridge::path_for_gdb(utf8(missing / "main.elf"), 1252));
    const auto problem = bridge::folder_problem_for_gdb(utf8(missing), 1252);
    ASSERT_TRUE(problem);
    for (const std::string& part : {utf8(missing), std::string("\xd0\xb6 (U+0436)"),
                                    std::string("1252"), std::string("Move the bridge's folder")})
        EXPECT_NE(problem->find(part), std::string::npos) << part << " in " << *problem;
}

#endif

}  // namespace
