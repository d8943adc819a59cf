/*
 * Cuts GDB command text by its characters alone, without knowing any command: into first word and
 * rest, at a free-standing "--", or into arguments. The first two return views into the caller's
 * text, which must outlive them; split_arguments builds new strings, since quotes and backslashes
 * drop out. No state is kept between calls.
 */
#include "command_words.h"

#include <cctype>

namespace bridge::command_words {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text;
}

namespace {

bool is_command_char(char c) {
    // The cast matters: isalnum is undefined for the negative values a plain char may hold.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

}  // namespace

std::pair<std::string_view, std::string_view> split_command(std::string_view text) {
    text = skip_blanks(text);
    if (text.starts_with('!') || text.starts_with('|'))
        return {text.substr(0, 1), skip_blanks(text.substr(1))};
    std::size_t length = 0;
    while (length < text.size() && is_command_char(text[length]))
        ++length;
    // "x/4x $sp" gives "x" and "/4x $sp"; text starting with some other character gives an empty
    // word.
    return {text.substr(0, length), skip_blanks(text.substr(length))};
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_separator(
    std::string_view text) {
    for (std::size_t at = text.find("--"); at != std::string_view::npos;
         at = text.find("--", at + 2)) {
        const bool starts_word = at == 0 || is_blank(text[at - 1]);
        const bool ends_word = at + 2 == text.size() || is_blank(text[at + 2]);
        // The first free-standing "--" wins, "a--b" is passed over, and later separators stay in
        // the second half.
        if (starts_word && ends_word)
            return std::pair{text.substr(0, at), text.substr(at + 2)};
    }
    return std::nullopt;
}

std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && is_blank(text[i]))
            ++i;
        if (i >= text.size())
            return arguments;
        std::string argument;
        char quote = 0;
        // Blanks inside quotes do not end the argument, an empty pair of quotes yields an empty
        // one, and an unclosed quote runs to the end.
        for (; i < text.size() && (quote != 0 || !is_blank(text[i])); ++i) {
            const char c = text[i];
            if (c == '\\' && i + 1 < text.size()) {
                argument += text[++i];
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else {
                argument += c;
            }
        }
        arguments.push_back(std::move(argument));
    }
}

// With `shortest` 2, "sh" fits "shell", but "s" and "shells" do not.
bool spelled_as(std::string_view word, std::string_view name, std::size_t shortest) {
    return word.size() >= shortest && name.starts_with(word);
}

}  // namespace bridge::command_words
