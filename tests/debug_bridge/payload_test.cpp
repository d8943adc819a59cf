#include "install/payload.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::uint32_t REGULAR = 0100000;
constexpr std::uint32_t SYMLINK = 0120000;

struct Entry {
    std::string name;
    std::string content;
    // Unix mode with type bits; absent: recorded as made on DOS, without Unix attributes.
    std::optional<std::uint32_t> mode = REGULAR | 0644;
};

void write_zip(const fs::path& path, const std::vector<Entry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << "libzip error " << error;
    for (const auto& entry : entries) {
        const bool is_dir = !entry.name.empty() && entry.name.back() == '/';
        zip_int64_t index = 0;
        if (is_dir) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        }
        ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
        const auto system = entry.mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS;
        const std::uint32_t attributes = entry.mode ? *entry.mode << 16 : 0;
        ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                   system, attributes),
                  0);
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask);
}

// Every case lives in root/program (the program folder); root/outside is where a hostile member
// would land if it got out.
class PayloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("payload_test-" + std::to_string(random()));
        program_ = root_ / "program";
        outside_ = root_ / "outside";
        deps_ = program_ / "dependencies";
        archive_ = program_ / "dependencies.zip";
        fs::create_directories(program_);
        fs::create_directories(outside_);
        bridge::set_program_folder(program_);
    }

    void TearDown() override {
        bridge::set_program_folder({});
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The error text of an installation that must fail; empty when it did not fail.
    std::string install_error() {
        try {
            bridge::download_dependencies(deps_, archive_);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return {};
    }

    // After a failure the program folder holds the archive and nothing else: no dependencies
    // folder, no temporary folder; and nothing has reached the folders around it.
    void expect_nothing_left() {
        EXPECT_EQ(names_in(program_), std::set<std::string>{"dependencies.zip"});
        EXPECT_EQ(names_in(root_), (std::set<std::string>{"outside", "program"}));
        EXPECT_TRUE(fs::is_empty(outside_));
    }

    fs::path root_;
    fs::path program_;
    fs::path outside_;
    fs::path deps_;
    fs::path archive_;
};

TEST_F(PayloadTest, ArchiveIsLookedUpInTheProgramFolder) {
    EXPECT_EQ(bridge::payload_archive_folder(), program_);
}

TEST_F(PayloadTest, FirstInstallWritesEveryMemberWithItsPermissionBits) {
    // Several times the installer's read chunk, so a chunking fault shows.
    const std::string big = random_bytes(3 * 1024 * 1024 + 17, 1);
    const std::vector<Entry> entries = {
        {"openocd-esp32/", "", 040755},
        {"openocd-esp32/bin/openocd", "#!/bin/sh\necho openocd\n", REGULAR | 0755},
        {"openocd-esp32/share/openocd/scripts/board.cfg", "adapter speed 5000\n"},
        {"xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb", big, REGULAR | 0755},
        {"xtensa-esp-elf-gdb/lib/libpython.so.1", "elf", REGULAR | 0644},
        {"xtensa-esp-elf-gdb/lib/libpython.so", "libpython.so.1", SYMLINK | 0777},
        {"xtensa-esp-elf-gdb/package.json", "{}", REGULAR | 0444},
        {"xtensa-esp-elf-gdb/share/setuid-tool", "x", REGULAR | 04755},
        {"xtensa-esp-elf-gdb/share/private/", "", 040700},
        {"xtensa-esp-elf-gdb\\share\\made-on-windows.txt", "dos", std::nullopt},
        {"xtensa-esp-elf-gdb/include/empty.h", ""},
    };
    write_zip(archive_, entries);

    bridge::download_dependencies(deps_);

    const fs::path gdb = deps_ / "xtensa-esp-elf-gdb";
    EXPECT_EQ(names_in(program_), (std::set<std::string>{"dependencies", "dependencies.zip"}));
    EXPECT_EQ(names_in(deps_), (std::set<std::string>{"openocd-esp32", "xtensa-esp-elf-gdb"}));
    EXPECT_EQ(read_file(deps_ / "openocd-esp32/bin/openocd"), entries[1].content);
    EXPECT_EQ(read_file(deps_ / "openocd-esp32/share/openocd/scripts/board.cfg"),
              entries[2].content);
    EXPECT_TRUE(read_file(gdb / "bin/xtensa-esp32-elf-gdb") == big);
    EXPECT_EQ(read_file(gdb / "package.json"), "{}");
    EXPECT_EQ(read_file(gdb / "share/made-on-windows.txt"), "dos");
    EXPECT_TRUE(fs::is_regular_file(gdb / "include/empty.h"));
    EXPECT_EQ(fs::file_size(gdb / "include/empty.h"), 0u);

    EXPECT_EQ(mode_of(deps_ / "openocd-esp32"), 0755u);
    EXPECT_EQ(mode_of(deps_ / "openocd-esp32/bin/openocd"), 0755u);
    EXPECT_EQ(mode_of(deps_ / "openocd-esp32/share/openocd/scripts/board.cfg"), 0644u);
    EXPECT_EQ(mode_of(gdb / "bin/xtensa-esp32-elf-gdb"), 0755u);
    EXPECT_EQ(mode_of(gdb / "package.json"), 0444u);
    EXPECT_EQ(mode_of(gdb / "share/setuid-tool"), 0755u) << "setuid must never be restored";
    EXPECT_EQ(mode_of(gdb / "share/private"), 0700u);
    const unsigned dos_mode = mode_of(gdb / "share/made-on-windows.txt");
    EXPECT_EQ(dos_mode & 0111u, 0u) << "no Unix attributes: not made executable";
    EXPECT_EQ(dos_mode & 0600u, 0600u);

    ASSERT_TRUE(fs::is_symlink(gdb / "lib/libpython.so"));
    EXPECT_EQ(fs::read_symlink(gdb / "lib/libpython.so"), "libpython.so.1");
    EXPECT_EQ(read_file(gdb / "lib/libpython.so"), "elf");
}

// Anything already at the dependencies path marks a finished installation, and the archive is
// not even opened: garbage or no archive at all is then no error.
TEST_F(PayloadTest, ExistingDependenciesMeanNoInstallation) {
    enum class Existing { empty_folder, folder_with_content, file };
    for (const auto existing :
         {Existing::empty_folder, Existing::folder_with_content, Existing::file}) {
        for (const bool garbage_archive : {true, false}) {
            SCOPED_TRACE(testing::Message() << "existing " << static_cast<int>(existing)
                                            << ", garbage archive " << garbage_archive);
            fs::remove_all(deps_);
            fs::remove(archive_);
            if (existing == Existing::file) {
                write_file(deps_, "not a folder");
            } else {
                fs::create_directory(deps_);
                if (existing == Existing::folder_with_content)
                    write_file(deps_ / "old", "old");
            }
            if (garbage_archive)
                write_file(archive_, "this is no zip archive");

            EXPECT_NO_THROW(bridge::download_dependencies(deps_));

            if (existing == Existing::file) {
                EXPECT_EQ(read_file(deps_), "not a folder");
            } else if (existing == Existing::folder_with_content) {
                EXPECT_EQ(names_in(deps_), std::set<std::string>{"old"});
            } else {
                EXPECT_TRUE(fs::is_empty(deps_));
            }
            EXPECT_EQ(names_in(program_).size(), garbage_archive ? 2u : 1u)
                << "no temporary folder";
        }
    }
}

TEST_F(PayloadTest, MissingArchiveFailsAndTheNextStartInstalls) {
    const std::string error = install_error();
    EXPECT_THAT(error, HasSubstr("missing"));
    EXPECT_THAT(error, HasSubstr(archive_.string()));
    EXPECT_TRUE(names_in(program_).empty()) << "no dependencies folder, no temporary folder";

    write_zip(archive_, {{"xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb", "gdb", REGULAR | 0755}});
    bridge::download_dependencies(deps_);
    EXPECT_EQ(read_file(deps_ / "xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb"), "gdb");
}

// A good member comes first in every valid archive here, so a failure after something was
// written shows whether the half-done folder is cleaned away.
TEST_F(PayloadTest, DamagedArchiveFailsLeavingNothingAndTheNextStartInstalls) {
    write_zip(archive_, {{"openocd-esp32/bin/openocd", "openocd", REGULAR | 0755},
                         {"xtensa-esp-elf-gdb/bin/gdb", random_bytes(512 * 1024, 2)}});
    const std::string good = read_file(archive_);
    // libzip writes no file for an archive without members, so its end record is built here.
    std::string no_members = "PK\x05\x06";
    no_members.append(18, '\0');
    std::string flipped = good;
    for (std::size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i)
        flipped[i] ^= 0x5a;

    struct Case {
        const char* what;
        std::string bytes;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"text file", "this is no zip archive\n", "damaged or no ZIP"},
        {"zero bytes", "", "damaged or no ZIP"},
        {"archive without members", no_members, "holds no files"},
        {"truncated", good.substr(0, good.size() / 2), "damaged or no ZIP"},
        {"corrupt member data", flipped, "xtensa-esp-elf-gdb/bin/gdb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(archive_, c.bytes);
        const std::string error = install_error();
        EXPECT_THAT(error, HasSubstr(c.expected));
        EXPECT_THAT(error, HasSubstr(archive_.string()));
        expect_nothing_left();
    }

    write_file(archive_, good);
    bridge::download_dependencies(deps_, archive_);
    EXPECT_EQ(read_file(deps_ / "openocd-esp32/bin/openocd"), "openocd");
}

// Members and symlink targets that could reach outside the dependencies folder are refused with
// the whole archive: nothing is written anywhere, and the message names the member. Any ".." is
// refused, even one that stays inside ("a/../b"), and so are file names that name no file.
TEST_F(PayloadTest, HostileMembersAreRefusedAndNothingIsWritten) {
    struct Case {
        std::string name;
        std::string content = "pwned";
        std::uint32_t mode = REGULAR | 0644;
    };
    const std::vector<Case> cases = {
        {(outside_ / "x").string()},
        {"../x"},
        {"../outside/x"},
        {"a/../../x"},
        {"a/../b"},
        {"..\\x"},
        {"a\\..\\..\\outside\\x"},
        {"\\x"},
        {"C:\\x"},
        {"C:x"},
        {"c:/x"},
        {""},
        {"./."},
        {"escape", "../outside", SYMLINK | 0777},
        {"a/escape", "..", SYMLINK | 0777},
        {"absolute", outside_.string(), SYMLINK | 0777},
        {"backslashed", "..\\outside", SYMLINK | 0777},
        {"drive", "C:\\x", SYMLINK | 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " -> " + c.content);
        write_zip(archive_,
                  {{"openocd-esp32/bin/openocd", "openocd"}, {c.name, c.content, c.mode}});

        EXPECT_THAT(install_error(), HasSubstr("\"" + c.name + "\""));
        expect_nothing_left();
    }
}

// The same file twice is refused, also when the names differ only in the separator; a member
// that collides with another one's folder cannot be written, which fails for root too.
TEST_F(PayloadTest, ConflictingMembersFailLeavingNothing) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"same name with both separators", {{"a/b", "1"}, {"a\\b", "2"}}, "appears twice"},
        {"file, then a member below it", {{"a", "file"}, {"a/b", "below"}}, "\"a/b\""},
        {"member below, then a file of the folder's name",
         {{"a/b", "below"}, {"a", "file"}},
         "\"a\""},
        {"symlink over a folder", {{"a/b", "below"}, {"a", "c", SYMLINK | 0777}}, "\"a\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_zip(archive_, c.entries);
        EXPECT_THAT(install_error(), HasSubstr(c.expected));
        expect_nothing_left();
    }
}

// libzip will not add one name twice, so the second name is patched in the archive's bytes.
TEST_F(PayloadTest, DuplicateMemberNamesAreRefused) {
    write_zip(archive_, {{"dir/dupA", "first"}, {"dir/dupB", "second"}});
    std::string bytes = read_file(archive_);
    std::size_t patched = 0;
    for (auto at = bytes.find("dir/dupB"); at != std::string::npos; at = bytes.find("dir/dupB")) {
        bytes[at + 7] = 'A';
        ++patched;
    }
    ASSERT_EQ(patched, 2u) << "local header and central directory";
    write_file(archive_, bytes);

    EXPECT_THAT(install_error(), HasSubstr("\"dir/dupA\" of the payload archive"));
    EXPECT_THAT(install_error(), HasSubstr("appears twice"));
    expect_nothing_left();
}

#ifndef _WIN32
// What a killed installation left beside the dependencies folder goes at the next start, whether
// that start installs or not; names that merely look alike, files, and the folder of an
// installation still running (it holds a lock on it) stay.
TEST_F(PayloadTest, LeftoversOfKilledInstallationsAreRemoved) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "dependencies exist" : "first start");
        fs::remove_all(deps_);
        if (installed) {
            fs::create_directory(deps_);
        } else {
            write_zip(archive_, {{"xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb", "gdb"}});
        }
        const std::set<std::string> leftovers = {"dependencies.partial-0badf00d",
                                                 "dependencies.partial-DEADBEEF"};
        const std::set<std::string> kept = {
            "dependencies.partial-1234567",    // seven digits
            "dependencies.partial-123456789",  // nine
            "dependencies.partial-1234567g",   // not hexadecimal
            "other.partial-12345678",          // another folder's
            "dependencies.partial-running1",   // see below
        };
        for (const auto& name : leftovers) {
            fs::create_directories(program_ / name / "openocd-esp32/bin");
            write_file(program_ / name / "openocd-esp32/bin/openocd", "half");
        }
        for (const auto& name : kept)
            fs::create_directories(program_ / name);
        write_file(program_ / "dependencies.partial-abcdef01", "a file, not a folder");
        fs::create_directory_symlink(outside_, program_ / "dependencies.partial-abcdef02");
        write_file(outside_ / "precious", "kept");
        // A running installation's folder: its installer holds the lock.
        fs::create_directory(program_ / "dependencies.partial-00c0ffee");
        const int held =
            ::open((program_ / "dependencies.partial-00c0ffee").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

        bridge::download_dependencies(deps_, archive_);
        ::close(held);

        for (const auto& name : leftovers)
            EXPECT_FALSE(fs::exists(program_ / name)) << name;
        for (const auto& name : kept)
            EXPECT_TRUE(fs::is_directory(program_ / name)) << name;
        EXPECT_EQ(read_file(program_ / "dependencies.partial-abcdef01"), "a file, not a folder");
        EXPECT_TRUE(fs::is_symlink(program_ / "dependencies.partial-abcdef02"));
        EXPECT_EQ(read_file(outside_ / "precious"), "kept");
        EXPECT_TRUE(fs::is_directory(program_ / "dependencies.partial-00c0ffee"))
            << "the folder of a running installation was removed";
        EXPECT_TRUE(fs::is_directory(deps_));
        for (const auto& name : names_in(program_)) {
            if (name.starts_with("dependencies.partial-"))
                fs::remove_all(program_ / name);
        }
    }
}
#endif

}  // namespace
