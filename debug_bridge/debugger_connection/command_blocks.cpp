#include "command_blocks.h"

#include <cstddef>
#include <string>
#include <vector>

#include "command_words.h"

namespace bridge {

namespace {

using command_words::is_blank;
using command_words::skip_blanks;
using command_words::spelled_as;
using command_words::split_arguments;
using command_words::split_command;

enum class opens { always, without_argument, without_code };

// A block opener as GDB spells it: the full name and the shortest prefix GDB takes for it.
// Shorter prefixes belong to other commands ("i" is info, "wh" winheight); prefixes that this
// GDB finds ambiguous ("def", "whi") are counted in, for GDB builds with fewer commands.
struct block_opener {
    std::string_view name;
    std::size_t shortest;
    opens when;
};

constexpr block_opener BLOCK_OPENERS[] = {
    {"commands", 4, opens::always},
    {"define", 3, opens::always},
    {"document", 3, opens::always},
    {"while", 3, opens::always},
    {"if", 2, opens::always},
    {"actions", 2, opens::always},
    {"python", 2, opens::without_argument},  // "py"
    {"python-interactive", 7, opens::without_argument},
    {"pi", 2, opens::without_argument},
    {"guile", 2, opens::without_argument},  // "gu"
    {"guile-repl", 6, opens::always},
    {"gr", 2, opens::always},
    {"compile", 5, opens::without_code},
    {"expression", 4, opens::without_code},
};

// "compile" and its alias read code lines unless code follows: "compile", "compile code".
bool compile_without_code(std::string_view rest) {
    const auto [subcommand, after] = split_command(rest);
    return rest.empty() || (!subcommand.empty() && after.empty() &&
                            std::string_view("code").starts_with(subcommand));
}

// Commands inside commands are checked too; this many checks in all bound the work for an
// action of any length or nesting. What lies beyond is left to the controller, which closes a
// block that GDB reads.
constexpr int MAX_COMMANDS_CHECKED = 256;

bool opens_block(std::string_view command, int& budget);

bool any_opens_block(const std::vector<std::string>& commands, std::size_t first, int& budget) {
    for (std::size_t i = first; i < commands.size(); ++i) {
        if (opens_block(commands[i], budget))
            return true;
    }
    return false;
}

// "thread apply", "frame apply" and their short forms "taas", "faas", "tfaas" run a command
// given after a list of threads, frames and flags. "t" and "f" are GDB's aliases of thread and
// frame; "taas" and the others are taken from three letters on, as GDB takes unique prefixes.
bool runs_a_command_per_thread_or_frame(std::string_view word, std::string_view rest) {
    if (spelled_as(word, "taas", 3) || spelled_as(word, "faas", 3) || spelled_as(word, "tfaas", 3))
        return true;
    if (!spelled_as(word, "thread", 1) && !spelled_as(word, "frame", 1))
        return false;
    const auto [subcommand, after] = split_command(rest);
    return spelled_as(subcommand, "apply", 1);
}

// Where the command starts after the thread list and flags is for GDB to decide, so any word
// that could start it counts.
bool any_word_opens_block(std::string_view rest, int& budget) {
    for (std::size_t i = 0; i < rest.size() && budget > 0; ++i) {
        if (is_blank(rest[i]) || (i > 0 && !is_blank(rest[i - 1])))
            continue;
        if (opens_block(rest.substr(i), budget))
            return true;
    }
    return false;
}

// "with SETTING [VALUE] -- COMMAND" runs COMMAND.
std::string_view command_after_separator(std::string_view rest) {
    const auto parts = command_words::split_at_separator(rest);
    return parts ? parts->second : std::string_view{};
}

}  // namespace

bool opens_command_block(std::string_view command) {
    int budget = MAX_COMMANDS_CHECKED;
    return opens_block(command, budget);
}

namespace {

bool opens_block(std::string_view command, int& budget) {
    if (--budget < 0)
        return false;
    command = skip_blanks(command);
    if (command.starts_with('-')) {
        // An MI command: only "-interpreter-exec INTERPRETER COMMAND..." runs others.
        const auto end = command.find_first_of(" \t");
        const std::string_view name = command.substr(0, end);
        return name == "-interpreter-exec" && end != std::string_view::npos &&
               any_opens_block(split_arguments(command.substr(end)), 1, budget);
    }
    const auto [word, rest] = split_command(command);
    for (const auto& opener : BLOCK_OPENERS) {
        if (!spelled_as(word, opener.name, opener.shortest))
            continue;
        switch (opener.when) {
            case opens::always:
                return true;
            case opens::without_argument:
                return rest.empty();
            case opens::without_code:
                return compile_without_code(rest);
        }
    }
    if (word == "w" || spelled_as(word, "with", 3))
        return opens_block(command_after_separator(rest), budget);
    if (spelled_as(word, "interpreter-exec", 6))
        return any_opens_block(split_arguments(rest), 1, budget);
    if (runs_a_command_per_thread_or_frame(word, rest))
        return any_word_opens_block(rest, budget);
    return false;
}

}  // namespace

}  // namespace bridge
