#pragma once

// Reading a GDB console command the way GDB does: its command word, the rest, and its arguments.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::command_words {

bool is_blank(char c);

std::string_view skip_blanks(std::string_view text);

// The command word at the start (after blanks) and the rest after it, without leading blanks.
// GDB's command words are made of letters, digits, '-', '_' and '.'; '!' and '|' are words of
// one character, which need no blank after them ("!ls").
std::pair<std::string_view, std::string_view> split_command(std::string_view text);

// "with SETTING -- COMMAND" and the like: the text before and after the separator "--" (a word
// of its own), or nothing without one.
std::optional<std::pair<std::string_view, std::string_view>> split_at_separator(
    std::string_view text);

// GDB's splitting of an argument list: blanks separate, quotes group, a backslash escapes.
std::vector<std::string> split_arguments(std::string_view text);

// True when GDB takes `word` for the command `name`: any prefix of it from `shortest` characters
// on (GDB takes unique prefixes; shorter ones belong to other commands).
bool spelled_as(std::string_view word, std::string_view name, std::size_t shortest);

}  // namespace bridge::command_words
