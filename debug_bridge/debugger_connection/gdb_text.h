#pragma once

// Text as GDB reads and writes it. A GDB for Windows (a MinGW program, like the one in the
// payload) reads its command line, its commands and file names in the system's ANSI code page
// and prints in it; the bridge works in UTF-8. Elsewhere GDB takes the bytes as they are.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bridge::gdb_text {

// Text holding a character that GDB cannot read; the message names the character and says what
// to do.
class unreadable_text : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The code page GDB reads and writes: the ANSI code page on Windows, 0 (bytes unchanged)
// elsewhere. The functions below convert between code pages on Windows only.
unsigned gdb_code_page();

// Whether `code_page` writes some characters with two bytes (932 Japanese, 936 and 950 Chinese,
// 949 Korean). Many letters there have the backslash (0x5C) as their second byte, which GDB,
// knowing nothing of code pages, takes for an escape or a folder separator. False off Windows.
bool is_double_byte(unsigned code_page);

// The first character of UTF-8 `text` that GDB cannot read in `code_page`: one the code page
// cannot hold exactly (without a look-alike), or one it writes with a backslash byte; as
// "ж (U+0436)"; nothing when all of it is readable or `code_page` is 0. Text that is no UTF-8
// yields "an invalid UTF-8 sequence".
std::optional<std::string> first_unreadable(std::string_view text, unsigned code_page);

// UTF-8 `text` in `code_page` (0: unchanged). Throws unreadable_text naming the first character
// that GDB cannot read (above) and why, so that nothing of the text reaches GDB.
std::string to_code_page(std::string_view text, unsigned code_page);

// Text in `code_page` as UTF-8 (0: unchanged), for the log.
std::string from_code_page(std::string_view text, unsigned code_page);

// The two above with GDB's code page: for each command line written to GDB, and GDB's text.
std::string to_gdb(std::string_view text);
std::string from_gdb(std::string_view text);

}  // namespace bridge::gdb_text
