#pragma once

// Paths on GDB's command line, given so that a GDB for Windows can open them. Such a GDB (a MinGW
// program, like the payload's launcher and the GDB it starts) reads its command line and its own
// path in the system's ANSI code page, so a path there loses every letter outside it
// ("C:\Users\Jörg ж\..." becomes "C:\Users\Jörg ?\...", a file that does not exist). Nor does a
// path relative to a working directory help: GDB makes it absolute with the working directory in
// that code page, and reopens the file by that name.

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// The path (UTF-8) in a form that GDB reads in `code_page`: as it is when it can read all of
// it, else with its folder in the short 8.3 form when the file system has one (Windows makes them
// for names outside the code page, unless 8.3 names are switched off for the drive) and the file
// name as it is (a launcher may go by its own name); nothing when neither works. In a double-byte
// code page a folder with any letter outside ASCII is given in its short form too, where it has
// one (see gdb_text::is_double_byte). The folder must exist. Code page 0 (GDB takes bytes as
// they are): always as it is.
std::optional<std::string> path_for_gdb(std::string_view path, unsigned code_page);

// path_for_gdb() with GDB's code page; throws std::runtime_error saying what to do when the path
// has no form that GDB can read.
std::string gdb_readable_path(std::string_view path);

// What to tell the user at start when GDB cannot work from the bridge's program folder (the
// launcher finds the GDB beside itself through its own path, which lies in that folder): names
// the folder, the letter and what to do; nothing when all is well.
std::optional<std::string> folder_problem_for_gdb(std::string_view program_folder,
                                                  unsigned code_page);

}  // namespace bridge
