#include "host_gdb.h"

#include <fstream>
#include <stdexcept>

namespace test_support {

void install_host_gdb(const std::filesystem::path& program_folder) {
    const auto bin = program_folder / "dependencies" / "xtensa-esp-elf-gdb" / "bin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path host_gdb = "/usr/bin/gdb";
    if (!std::filesystem::exists(host_gdb))
        throw std::runtime_error("the host gdb is not installed");
    // Without a server on port 3333, GDB would retry the connection for some 15 seconds before
    // it answers; tests that need no server should not pay that on every start.
    const auto wrapper = bin / "xtensa-esp32-elf-gdb";
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << host_gdb.string()
                           << " -iex 'set tcp auto-retry off' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all |
                                              std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec);
}

void install_launched_gdb(const std::filesystem::path& program_folder) {
    const auto bin = program_folder / "dependencies" / "xtensa-esp-elf-gdb" / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(GDB_LAUNCHER, bin / "xtensa-esp32-elf-gdb",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace test_support
