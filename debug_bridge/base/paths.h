#pragma once

// The bridge's folders: its program folder, the dependencies and the debug folder.

#include <filesystem>

namespace bridge {

// The folder that holds the bridge's own program files. Start-up fixes it from the running
// executable, also before the window toolkit is up; in-process tests point it at a temporary
// folder.
std::filesystem::path program_folder();
void set_program_folder(const std::filesystem::path& folder);

// Outside tools unpacked from the payload archive.
std::filesystem::path dependencies_folder();

// Uploaded files land here; GDB loads main.elf from it.
std::filesystem::path debug_folder();

}  // namespace bridge
