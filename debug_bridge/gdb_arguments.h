#pragma once

// Where GDB finds its files, given so that a GDB for Windows finds them from any folder. Such a
// GDB (a MinGW program, like the payload's launcher and the GDB it starts) reads its command line
// and its own path in the system's ANSI code page, so a path there loses every letter outside it
// ("C:\Users\Jörg ж\..." becomes "C:\Users\Jörg ?\...", a file that does not exist).

#include <filesystem>
#include <optional>
#include <string>

namespace bridge {

// GDB loads the program image by its bare file name, started in the image's folder: a working
// directory reaches GDB through the system's wide interface whole, whatever its letters.
struct gdb_elf_location {
    std::filesystem::path working_folder;  // empty: the bridge's own working directory
    std::string argument;                  // for GDB's command line, UTF-8
};

gdb_elf_location elf_location(const std::filesystem::path& elf_file);

// What to tell the user at start when GDB cannot work from the bridge's program folder: the
// launcher finds the GDB beside itself through its own path, in `code_page`, which must hold
// every letter of that folder. Names the folder, the letter and what to do; nothing when all is
// well (always for code page 0, where GDB takes the bytes as they are).
std::optional<std::string> folder_problem_for_gdb(const std::filesystem::path& program_folder,
                                                  unsigned code_page);

}  // namespace bridge
