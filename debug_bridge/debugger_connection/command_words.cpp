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
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

}  // namespace

std::pair<std::string_view, std::string_view> split_command(std::string_view text) {
    text = skip_blanks(text);
    std::size_t length = 0;
    while (length < text.size() && is_command_char(text[length]))
        ++length;
    return {text.substr(0, length), skip_blanks(text.substr(length))};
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

bool spelled_as(std::string_view word, std::string_view name, std::size_t shortest) {
    return word.size() >= shortest && name.starts_with(word);
}

}  // namespace bridge::command_words
