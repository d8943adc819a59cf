#include "uploaded_files.h"

#include <cctype>
#include <memory>
#include <string_view>

#include "base/path_text.h"
#include "base64.h"
#include "content_spool.h"
#include "json_text.h"
#include "replacement_file.h"

namespace bridge {

namespace {

[[noreturn]] void throw_not_written(const std::filesystem::path& path) {
    throw upload_error("could not write " + path_to_utf8(path) + " (disk full or no permission?)");
}

// The content's text as the decoder reads it: the message buffer, which nothing reads again,
// unescaped in place. A writer may send "\/" or line breaks as "\n"; an escaped character
// outside ASCII (a lone surrogate becomes U+FFFD) is a byte the Base64 decoder rejects.
std::size_t unescape_in_place(const file_object& f) {
    char* const data = f.content.data();
    const std::size_t size = f.content.size();
    if (std::string_view(data, size).find('\\') == std::string_view::npos)
        return size;
    return unescape_json(std::string_view(data, size), data).size;
}

// The rest of a spooled content goes after its beginning; the complete temporary file then takes
// the file's place.
void store_spooled(const file_object& f, const std::filesystem::path& path) {
    spooled_content& spooled = *f.spooled;
    try {
        spooled.decode(f.content.data(), unescape_in_place(f));
        if (spooled.end() && spooled.put_in_place(path))
            return;
    } catch (const base64_error&) {
        spooled.put_empty_in_place(path);
        throw;
    }
    spooled.put_empty_in_place(path);
    throw_not_written(path);
}

// A content that lies whole in the message is decoded in place and written into a temporary file,
// which then takes the file's place. A file that cannot be stored is, under its name, an empty
// file rather than a truncated image, put in place the same way.
void store_whole(const file_object& f, const std::filesystem::path& path) {
    const std::unique_ptr<replacement_file> file = replacement_file::create(path.parent_path());
    if (!file)
        throw upload_error("could not create " + path_to_utf8(path));
    try {
        if (!f.has_content)
            throw upload_error("the file object for " + f.filename + " has no encoded_content");
        if (!f.content_is_string)
            throw upload_error("encoded_content of " + f.filename + " is not text");
        char* const data = f.content.data();
        const std::size_t size = decode_base64(data, unescape_in_place(f), data);
        file->write(data, size);
    } catch (...) {
        file->put_empty_in_place(path);
        throw;
    }
    if (!file->close() || !file->put_in_place(path)) {
        file->put_empty_in_place(path);
        throw_not_written(path);
    }
}

}  // namespace

void store_file(const file_object& f, const std::filesystem::path& folder) {
    if (!f.has_filename)
        throw upload_error("a file object has no filename");
    if (!f.filename_is_text)
        throw upload_error("a filename is not text");
    if (!is_bare_file_name(f.filename)) {
        throw upload_error("the filename \"" + f.filename + "\" is not a bare file name");
    }
    const std::filesystem::path path = folder / std::filesystem::u8path(f.filename);
    try {
        if (f.spooled != nullptr)
            store_spooled(f, path);
        else
            store_whole(f, path);
    } catch (const base64_error& e) {
        throw upload_error(std::string(e.what()) + " (file " + f.filename + ")");
    }
}

#ifdef _WIN32
namespace {

// COM and LPT with one digit, where Windows counts the superscripts 1, 2 and 3 (UTF-8) as digits.
bool is_numbered_device(std::string_view stem) {
    if (!stem.starts_with("COM") && !stem.starts_with("LPT"))
        return false;
    const std::string_view number = stem.substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
           number == "\xc2\xb2" || number == "\xc2\xb3";
}

}  // namespace
#endif

bool is_bare_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return false;
#ifdef _WIN32
    if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
        return false;
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (auto& c : stem)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* reserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* r : reserved) {
        if (stem == r)
            return false;
    }
    if (is_numbered_device(stem))
        return false;
#endif
    return true;
}

}  // namespace bridge
