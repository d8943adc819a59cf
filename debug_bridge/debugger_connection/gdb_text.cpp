/*
 * Converts text between the bridge's UTF-8 and GDB's code page, with UTF-16 as the step between on
 * Windows. Towards GDB the conversion is strict: the text is checked character by character first,
 * and the first one GDB could not read ends it with an exception that explains why. From GDB it is
 * lenient, since that text is only to be shown. Code page 0 passes bytes through unchanged in both
 * directions.
 */
#include "gdb_text.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace bridge::gdb_text {

namespace {

#ifdef _WIN32

// One UTF-8 character at the start of `text`: its length in bytes, 0 when the bytes are no
// UTF-8 (MultiByteToWideChar judges, so that overlong forms and surrogates count as invalid).
std::size_t character_length(std::string_view text) {
    // Needs non-empty text; the loop in find_unreadable guarantees it. The lead byte alone gives
    // the length: 0xD0, which starts 'ж' (D0 B6), masks to 0xC0 and so means two bytes.
    const auto lead = static_cast<unsigned char>(text.front());
    std::size_t length = 0;
    if (lead < 0x80)
        length = 1;
    else if ((lead & 0xE0) == 0xC0)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0)
        length = 4;
    // A stray continuation byte leaves the length at 0, and a character cut off by the end of the
    // text is longer than what remains.
    if (length == 0 || length > text.size())
        return 0;
    // Two units are enough: a four-byte character becomes a surrogate pair, a shorter one a single
    // unit.
    wchar_t units[2];
    const int converted = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                              static_cast<int>(length), units, 2);
    return converted > 0 ? length : 0;
}

std::wstring to_wide(std::string_view text, unsigned code_page, DWORD flags) {
    if (text.empty())
        return {};
    // The first call only measures, the second fills. Empty text has returned already, because the
    // API treats a length of 0 as an error.
    const int size = MultiByteToWideChar(code_page, flags, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(code_page, flags, text.data(), static_cast<int>(text.size()),
                            wide.data(), size);
    }
    return wide;
}

// `wide` in `code_page`, or nothing when a character would become the default character or a
// look-alike ("best fit": 'ж' never becomes '?' or 'a' unnoticed).
std::optional<std::string> from_wide_exactly(std::wstring_view wide, unsigned code_page) {
    if (wide.empty())
        return std::string();
    // For UTF-8 Windows rejects both the best-fit flag and the pointer that reports default
    // characters, so invalid UTF-16 is made to fail the call instead.
    const bool utf = code_page == CP_UTF8;
    const DWORD flags = utf ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL defaulted = FALSE;
    const int size =
        WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()), nullptr,
                            0, nullptr, utf ? nullptr : &defaulted);
    if (size <= 0 || defaulted)
        return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()), out.data(),
                        size, nullptr, utf ? nullptr : &defaulted);
    if (defaulted)
        return std::nullopt;
    return out;
}

std::string describe(std::string_view character) {
    const std::wstring wide = to_wide(character, CP_UTF8, 0);
    char32_t code = wide.empty() ? 0 : wide[0];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (wide.size() == 2)
        code = 0x10000 + ((static_cast<char32_t>(wide[0]) - 0xD800) << 10) + (wide[1] - 0xDC00);
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(code));
    return std::string(character) + " (" + number + ")";
}

#endif

// A character that GDB cannot read, and whether the code page has it but writes it with a
// backslash byte.
struct unreadable_character {
    std::string name;
    bool backslash_byte = false;
};

std::optional<unreadable_character> find_unreadable([[maybe_unused]] std::string_view text,
                                                    unsigned code_page) {
    if (code_page == 0)
        return std::nullopt;
#ifdef _WIN32
    // Going one character at a time lets the refusal name the culprit, and keeps a backslash byte
    // inside a character distinct from a real backslash.
    const bool double_byte = is_double_byte(code_page);
    while (!text.empty()) {
        const std::size_t length = character_length(text);
        if (length == 0)
            return unreadable_character{"an invalid UTF-8 sequence"};
        const std::string_view character = text.substr(0, length);
        const auto bytes = from_wide_exactly(to_wide(character, CP_UTF8, 0), code_page);
        if (!bytes)
            return unreadable_character{describe(character)};
        // Only a second byte can be 0x5C; a lone backslash is the character itself.
        if (double_byte && bytes->size() > 1 && bytes->find('\\') != std::string::npos)
            return unreadable_character{describe(character), true};
        text.remove_prefix(length);
    }
#endif
    return std::nullopt;
}

std::string refusal(const unreadable_character& character, unsigned code_page) {
    const std::string number = std::to_string(code_page);
    if (character.backslash_byte) {
        return "GDB cannot read " + character.name + ": this system's code page " + number +
               " writes it with a backslash as its second byte, which GDB takes for an escape "
               "or a folder separator. Write the command without it, or move the files it "
               "names to a folder whose path has only ASCII letters";
    }
    return "GDB cannot read " + character.name + ": it reads this system's code page " + number +
           ", which lacks it. Write the command without it, or move the files it names to a "
           "folder whose path this code page holds";
}

}  // namespace

bool is_double_byte([[maybe_unused]] unsigned code_page) {
#ifdef _WIN32
    // A double-byte code page is one whose longest character takes exactly two bytes; UTF-8 is
    // ruled out beforehand.
    CPINFO info;
    return code_page != 0 && code_page != CP_UTF8 && GetCPInfo(code_page, &info) &&
           info.MaxCharSize == 2;
#else
    return false;
#endif
}

unsigned gdb_code_page() {
#ifdef _WIN32
    return GetACP();
#else
    return 0;
#endif
}

std::optional<std::string> first_unreadable(std::string_view text, unsigned code_page) {
    if (auto character = find_unreadable(text, code_page))
        return character->name;
    return std::nullopt;
}

std::string to_code_page(std::string_view text, unsigned code_page) {
    if (code_page == 0)
        return std::string(text);
    // This check must come before the conversion below: a backslash as second byte converts
    // without any error, so only find_unreadable catches it.
    if (const auto unreadable = find_unreadable(text, code_page))
        throw unreadable_text(refusal(*unreadable, code_page));
#ifdef _WIN32
    if (auto converted = from_wide_exactly(to_wide(text, CP_UTF8, 0), code_page))
        return *converted;
#endif
    // Reached for a nonzero code page off Windows, where no conversion is compiled in; throwing
    // keeps unconverted bytes from GDB.
    throw unreadable_text("text for GDB cannot be converted to code page " +
                          std::to_string(code_page));
}

std::string from_code_page(std::string_view text, unsigned code_page) {
    if (code_page == 0)
        return std::string(text);
#ifdef _WIN32
    // Flags of 0 let Windows substitute bytes that are invalid in the code page, so one bad byte
    // does not cost the whole line.
    if (auto converted = from_wide_exactly(to_wide(text, code_page, 0), CP_UTF8))
        return *converted;
#endif
    return std::string(text);
}

std::string to_gdb(std::string_view text) {
    return to_code_page(text, gdb_code_page());
}

std::string from_gdb(std::string_view text) {
    return from_code_page(text, gdb_code_page());
}

}  // namespace bridge::gdb_text
