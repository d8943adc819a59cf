#include "gdb_arguments.h"

#include "gdb_text.h"
#include "path_text.h"

namespace bridge {

gdb_elf_location elf_location(const std::filesystem::path& elf_file) {
    return {elf_file.parent_path(), path_to_utf8(elf_file.filename())};
}

std::optional<std::string> folder_problem_for_gdb(const std::filesystem::path& program_folder,
                                                  unsigned code_page) {
    const std::string folder = path_to_utf8(program_folder);
    const auto unreadable = gdb_text::first_unreadable(folder, code_page);
    if (!unreadable)
        return std::nullopt;
    return "GDB cannot be started from the folder \"" + folder + "\": its path holds " +
           *unreadable + ", which GDB for Windows cannot read (it reads this system's code page " +
           std::to_string(code_page) +
           "). Move the bridge's folder to a path with only letters of that code page, such as "
           "C:\\esp32-tools\\debug-bridge, and start it again.";
}

}  // namespace bridge
