#include "monitor_commands.h"

#include <algorithm>
#include <string>
#include <vector>

#include "command_words.h"

namespace bridge {

namespace {

// Tcl's substitutions ("[exec ...]", "$var", "\x.."), its separators and its grouping, which
// could hide a second command inside an allowed one.
constexpr std::string_view TCL_SPECIAL = "[]$;{}\\\r\n";

// OpenOCD commands that act on the target (run control, registers, memory) or only tell.
constexpr std::string_view TARGET_COMMANDS[] = {
    "halt", "resume", "step", "reg", "targets", "help", "version", "mdw",    "mdh",
    "mdb",  "mdd",    "mww",  "mwh", "mwb",     "mwd",  "esp",     "xtensa",
};

constexpr std::string_view RESET_MODES[] = {"halt", "init", "run"};

// Commands of the ESP32 and Xtensa families that write or read files on the computer OpenOCD
// runs on (trace and coverage dumps, the semihosting folder).
constexpr std::string_view FILE_SUBCOMMANDS[] = {
    "apptrace", "sysview", "sysview_mcore", "gcov", "semihost_basedir", "tracedump",
};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// A path or a URL ("file://..."): the command names a file.
bool names_a_file(const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(), [](const std::string& word) {
        return word.find('/') != std::string::npos || word.find("://") != std::string::npos;
    });
}

bool family_command_allowed(const std::vector<std::string>& words) {
    return words.size() < 2 || (!listed(FILE_SUBCOMMANDS, words[1]) && !names_a_file(words));
}

}  // namespace

bool monitor_text_allowed(std::string_view text) {
    if (text.find_first_of(TCL_SPECIAL) != std::string_view::npos)
        return false;
    const std::vector<std::string> words = command_words::split_arguments(text);
    if (words.empty())
        return true;  // GDB sends nothing
    const std::string& command = words[0];
    if (command == "reset")
        return words.size() == 1 || (words.size() == 2 && listed(RESET_MODES, words[1]));
    if (command == "adapter")
        return words.size() >= 2 && words.size() <= 3 && words[1] == "speed";
    if (command == "esp" || command == "xtensa")
        return family_command_allowed(words);
    return listed(TARGET_COMMANDS, command) && !names_a_file(words);
}

}  // namespace bridge
