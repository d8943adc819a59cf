/*
 * Turns UTF-8 paths into ones GDB can read in a given code page, or explains why that is
 * impossible. A path the code page holds passes unchanged; otherwise the folder is swapped for its
 * Windows short form and the file name is kept. One entry point throws when no such form is found,
 * while the start-up check returns the message instead.
 */
#include "gdb_arguments.h"

#include <filesystem>
#include <stdexcept>

#include "gdb_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace bridge {

namespace {

std::filesystem::path from_utf8(std::string_view text) {
    // The char8_t string makes the path constructor decode UTF-8; from plain chars, Windows would
    // decode in its own code page and garble other letters.
    return std::filesystem::path(std::u8string(text.begin(), text.end())).make_preferred();
}

std::string to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// The existing folder as it is when `code_page` holds it, else in its short form if that exists
// and the code page holds it.
std::optional<std::string> readable_folder(std::string_view folder, unsigned code_page) {
    if (!gdb_text::first_unreadable(folder, code_page))
        return std::string(folder);
#ifdef _WIN32
    const std::wstring wide = from_utf8(folder).wstring();
    std::wstring out(32768, L'\0');
    const DWORD length =
        GetShortPathNameW(wide.c_str(), out.data(), static_cast<DWORD>(out.size()));
    // Zero means the call failed, as for a folder that does not exist; a length not below the
    // buffer's size is the size needed, with nothing usable written.
    if (length == 0 || length >= out.size())
        return std::nullopt;
    out.resize(length);
    std::string shortened = to_utf8(out);
    // A short form can still hold letters outside the code page, so it is checked as well.
    if (!gdb_text::first_unreadable(shortened, code_page))
        return shortened;
#endif
    return std::nullopt;
}

std::string cannot_read(std::string_view path, const std::string& letter, unsigned code_page) {
    return "its path holds " + letter +
           ", which GDB for Windows cannot read (it reads this system's code page " +
           std::to_string(code_page) + "), and \"" + std::string(path) +
           "\" has no short 8.3 name to use instead (they may be switched off for the drive)";
}

}  // namespace

std::optional<std::string> path_for_gdb(std::string_view path, unsigned code_page) {
    if (!gdb_text::first_unreadable(path, code_page))
        return std::string(path);
    const std::filesystem::path given = from_utf8(path);
    const std::string name = to_utf8(given.filename());
    const auto folder = readable_folder(to_utf8(given.parent_path()), code_page);
    // The name is never shortened, so one unreadable letter in it fails the whole path, even in a
    // readable folder.
    if (!folder || gdb_text::first_unreadable(name, code_page))
        return std::nullopt;
    return to_utf8(from_utf8(*folder) / from_utf8(name));
}

std::string gdb_readable_path(std::string_view path) {
    const unsigned code_page = gdb_text::gdb_code_page();
    if (auto readable = path_for_gdb(path, code_page))
        return *readable;
    // Dereferencing first_unreadable is sound here: path_for_gdb gives nothing only after that
    // same check found a letter.
    throw std::runtime_error(
        "GDB cannot open \"" + std::string(path) +
        "\": " + cannot_read(path, *gdb_text::first_unreadable(path, code_page), code_page) +
        ". Move the bridge's folder to a path with only letters of that code page, such as "
        "C:\\esp32-tools\\debug-bridge.");
}

std::optional<std::string> folder_problem_for_gdb(std::string_view program_folder,
                                                  unsigned code_page) {
    if (readable_folder(program_folder, code_page))
        return std::nullopt;
    return "GDB cannot be started from the folder \"" + std::string(program_folder) + "\": " +
           cannot_read(program_folder, *gdb_text::first_unreadable(program_folder, code_page),
                       code_page) +
           ". Move the bridge's folder to a path with only letters of that code page, such as "
           "C:\\esp32-tools\\debug-bridge, and start it again.";
}

}  // namespace bridge
