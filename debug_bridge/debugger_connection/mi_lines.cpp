#include "mi_lines.h"

#include <charconv>
#include <system_error>
#include <variant>

#include "gdb_text.h"

namespace bridge::gdb_mi {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

// GDB takes digits in front of a command as its token. Before a console command a blank keeps
// the command's own leading digits apart; GDB skips it. An MI command (leading '-') must follow
// the token directly, so blanks in front of it go.
std::string tokened(std::uint64_t token, std::string_view line) {
    std::string_view command = line;
    while (!command.empty() && is_blank(command.front()))
        command.remove_prefix(1);
    std::string text = std::to_string(token);
    if (command.starts_with('-')) {
        line = command;
    } else {
        text += ' ';
    }
    text += line;
    text += '\n';
    return text;
}

std::optional<std::uint64_t> token_of(const record& parsed) {
    if (parsed.token.empty())
        return std::nullopt;
    std::uint64_t token = 0;
    const char* first = parsed.token.data();
    const char* last = first + parsed.token.size();
    const auto [end, failure] = std::from_chars(first, last, token);
    if (failure != std::errc() || end != last)
        return std::nullopt;
    return token;
}

// GDB asks for each line of a block's body with ">" on the console, indented by the depth of
// the block ("if" and "while" print " >").
bool is_body_prompt(const record& parsed) {
    if (parsed.kind != KIND_CONSOLE || !parsed.payload.is_string())
        return false;
    std::string_view text = parsed.payload.as_string();
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text == ">";
}

// GDB's text in its code page (a GDB for Windows prints in the ANSI code page, raw or as octal
// escapes) as UTF-8, once the escapes are decoded.
void strings_to_utf8(value& item) {
    if (auto* text = std::get_if<std::string>(&item.data)) {
        *text = gdb_text::from_gdb(*text);
    } else if (auto* entries = std::get_if<tuple>(&item.data)) {
        for (auto& entry : *entries)
            strings_to_utf8(entry.value);
    } else if (auto* items = std::get_if<list>(&item.data)) {
        for (auto& element : *items)
            strings_to_utf8(element);
    }
}

}  // namespace bridge::gdb_mi
