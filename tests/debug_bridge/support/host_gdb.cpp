#include "host_gdb.h"

#include <stdexcept>

namespace test_support {

void install_host_gdb(const std::filesystem::path& program_folder) {
    const auto bin = program_folder / "dependencies" / "xtensa-esp-elf-gdb" / "bin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path host_gdb = "/usr/bin/gdb";
    if (!std::filesystem::exists(host_gdb))
        throw std::runtime_error("the host gdb is not installed");
    std::filesystem::create_symlink(host_gdb, bin / "xtensa-esp32-elf-gdb");
}

}  // namespace test_support
