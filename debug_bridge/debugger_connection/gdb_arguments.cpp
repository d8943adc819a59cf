#include "gdb_arguments.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "gdb_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace bridge {

namespace {

std::filesystem::path from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end())).make_preferred();
}

std::string to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Where GDB should get the short 8.3 form: a letter that it cannot read, or, in a double-byte
// code page, any letter outside ASCII (the safe way round second bytes that GDB misreads).
bool wants_short_form(std::string_view text, unsigned code_page) {
    return gdb_text::first_unreadable(text, code_page) ||
           (gdb_text::is_double_byte(code_page) && !is_ascii(text));
}

// The short 8.3 form of an existing folder, if the file system has one.
std::optional<std::string> short_form([[maybe_unused]] std::string_view folder) {
#ifdef _WIN32
    const std::wstring wide = from_utf8(folder).wstring();
    std::wstring out(32768, L'\0');
    const DWORD length =
        GetShortPathNameW(wide.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (length == 0 || length >= out.size())
        return std::nullopt;
    out.resize(length);
    return to_utf8(out);
#else
    return std::nullopt;
#endif
}

// The existing folder as GDB should get it: as it is, or in its short form where that is wanted
// and readable; as it is again when there is no short form but GDB can read it.
std::optional<std::string> readable_folder(std::string_view folder, unsigned code_page) {
    if (!wants_short_form(folder, code_page))
        return std::string(folder);
    if (auto shortened = short_form(folder);
        shortened && !gdb_text::first_unreadable(*shortened, code_page)) {
        return shortened;
    }
    if (!gdb_text::first_unreadable(folder, code_page))
        return std::string(folder);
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
    if (!wants_short_form(path, code_page))
        return std::string(path);
    const std::filesystem::path given = from_utf8(path);
    const std::string name = to_utf8(given.filename());
    const auto folder = readable_folder(to_utf8(given.parent_path()), code_page);
    if (!folder || gdb_text::first_unreadable(name, code_page))
        return std::nullopt;
    return to_utf8(from_utf8(*folder) / from_utf8(name));
}

std::string gdb_readable_path(std::string_view path) {
    const unsigned code_page = gdb_text::gdb_code_page();
    if (auto readable = path_for_gdb(path, code_page))
        return *readable;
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
