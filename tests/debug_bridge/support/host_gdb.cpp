#include "host_gdb.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {

void write_gdb(const std::filesystem::path& program_folder, const std::string& script) {
    const auto bin = program_folder / "dependencies" / "xtensa-esp-elf-gdb" / "bin";
    std::filesystem::create_directories(bin);
    const auto path = bin / "xtensa-esp32-elf-gdb";
    std::ofstream(path) << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

}  // namespace

void install_host_gdb(const std::filesystem::path& program_folder) {
    const std::filesystem::path host_gdb = "/usr/bin/gdb";
    if (!std::filesystem::exists(host_gdb))
        throw std::runtime_error("the host gdb is not installed");
    // Without a server on port 3333, GDB would retry the connection for some 15 seconds before
    // it answers; tests that need no server should not pay that on every start.
    write_gdb(program_folder,
              "#!/bin/sh\nexec " + host_gdb.string() + " -iex 'set tcp auto-retry off' \"$@\"\n");
}

void install_launched_gdb(const std::filesystem::path& program_folder) {
    const auto bin = program_folder / "dependencies" / "xtensa-esp-elf-gdb" / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(GDB_LAUNCHER, bin / "xtensa-esp32-elf-gdb",
                               std::filesystem::copy_options::overwrite_existing);
}

void install_silent_gdb(const std::filesystem::path& program_folder,
                        const std::filesystem::path& started, int seconds) {
    // exec: the waiting process is the one the bridge started, and ends with it.
    write_gdb(program_folder, "#!/bin/sh\n: > '" + started.string() + "'\nexec sleep " +
                                  std::to_string(seconds) + "\n");
}

}  // namespace test_support
