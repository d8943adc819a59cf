/*
 * Tells by a command's text alone whether it sets the target running or interrupts it, and gives
 * the running ones GDB's "&". The first word is held against a table of names, shortest prefixes
 * and aliases. in_background asks resumes_target first, so every other command goes out exactly as
 * it came.
 */
#include "background_run.h"

#include "command_words.h"

namespace bridge {

namespace {

using command_words::spelled_as;

// A command that resumes the target, with the shortest prefix that GDB 13 takes for it (shorter
// ones are ambiguous or other commands) and its one alias.
struct resuming_command {
    std::string_view name;
    std::size_t shortest;
    std::string_view alias;
};

constexpr resuming_command RESUMING_COMMANDS[] = {
    {"continue", 4, "c"},
    {"fg", 2, ""},
    {"next", 4, "n"},
    {"nexti", 5, "ni"},
    {"step", 4, "s"},
    {"stepi", 5, "si"},
    {"finish", 3, "fin"},
    {"until", 3, "u"},
    {"advance", 3, ""},
    {"jump", 1, "j"},
    {"signal", 3, ""},
    {"run", 1, "r"},
    {"start", 5, ""},
    {"starti", 6, ""},
    {"reverse-continue", 9, "rc"},
    {"reverse-next", 12, "rn"},
    {"reverse-nexti", 13, "rni"},
    {"reverse-step", 12, "rs"},
    {"reverse-stepi", 13, "rsi"},
    {"reverse-finish", 9, ""},
};

}  // namespace

bool resumes_target(std::string_view command) {
    const auto [word, rest] = command_words::split_command(command);
    // This has to come before the loop: rows without an alias hold "", which an empty word would
    // equal.
    if (word.empty())
        return false;
    for (const auto& known : RESUMING_COMMANDS) {
        if (word == known.alias || spelled_as(word, known.name, known.shortest))
            return true;
    }
    return false;
}

bool interrupts_target(std::string_view command) {
    const std::string_view text = command_words::skip_blanks(command);
    // An MI name must match in full, while the console command may be shortened to its first six
    // letters.
    if (text.starts_with('-')) {
        const std::string_view name = text.substr(0, text.find_first_of(" \t"));
        return name == "-exec-interrupt";
    }
    const auto [word, rest] = command_words::split_command(text);
    return spelled_as(word, "interrupt", 6);
}

std::string in_background(std::string_view command) {
    std::string text(command);
    if (!resumes_target(command))
        return text;
    // Trailing blanks go first, so that "next & " is seen to end in "&" already; "next 3 " becomes
    // "next 3 &".
    while (!text.empty() && command_words::is_blank(text.back()))
        text.pop_back();
    if (!text.ends_with('&'))
        text += " &";
    return text;
}

}  // namespace bridge
