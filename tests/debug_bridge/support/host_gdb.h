#pragma once

// Stand-ins for the Xtensa GDB in a test's dependencies folder.

#include <filesystem>

namespace test_support {

// Makes the host's GDB stand in for the Xtensa GDB inside `program_folder`'s dependencies folder.
void install_host_gdb(const std::filesystem::path& program_folder);

// The same through a launcher that runs the host's GDB as its child and ignores SIGINT itself,
// as the chip's GDB distributions ship it.
void install_launched_gdb(const std::filesystem::path& program_folder);

// A GDB that never answers: started, it creates the file `started`, stays silent for `seconds`
// and ends, so that the request that started it waits on GDB that long and then fails.
void install_silent_gdb(const std::filesystem::path& program_folder,
                        const std::filesystem::path& started, int seconds);

}  // namespace test_support
