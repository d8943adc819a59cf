/*
 * Decides whether pages may send GDB commands that reach this computer, and words the messages
 * about it. Either the environment variable or a line in the settings file is enough. The decision
 * is cached for the run, while the messages look up the path and the variable each time they are
 * built.
 */
#include "host_commands.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/path_text.h"
#include "base/paths.h"
#include "base/setting_lines.h"

namespace bridge {

namespace {

std::filesystem::path settings_file() {
    return program_folder() / BRIDGE_SETTINGS_FILE;
}

bool variable_allows() {
    const char* variable = std::getenv(ALLOW_HOST_COMMANDS_VARIABLE);
    if (variable == nullptr)
        return false;
    // An unset variable, "" and "0" do not allow; any other value does, even "no".
    const std::string_view value = trimmed(variable);
    return !value.empty() && value != "0";
}

}  // namespace

bool host_commands_allowed_by(const std::filesystem::path& file) {
    if (variable_allows())
        return true;
    const auto lines = setting_lines(file);
    // The entry must equal the setting exactly; a longer line that merely contains it does not
    // count.
    return std::find(lines.begin(), lines.end(), ALLOW_HOST_COMMANDS_LINE) != lines.end();
}

bool host_commands_allowed() {
    // A function-local static is initialised once, even with several threads calling, so later
    // edits to the file change nothing in this run.
    static const bool allowed = host_commands_allowed_by(settings_file());
    return allowed;
}

std::string how_to_allow_host_commands() {
    return std::string("To let pages do that, add the line ") + ALLOW_HOST_COMMANDS_LINE + " to " +
           path_to_utf8(settings_file()) + " (or set " + ALLOW_HOST_COMMANDS_VARIABLE +
           "=1 for one run) and start the bridge again; only do so when you trust every page "
           "that may connect.";
}

// Meant for when commands are allowed: if the variable does not allow them, the text names the
// settings file without reading it. With both set, only the variable is named.
std::string host_commands_warning() {
    return std::string(
               "Pages may run programs on this computer: GDB commands that reach it "
               "(shell, python, files, GDB's own target, any debugger server command) "
               "are passed on, as ") +
           (variable_allows() ? std::string(ALLOW_HOST_COMMANDS_VARIABLE) + " is set"
                              : "\"" + std::string(ALLOW_HOST_COMMANDS_LINE) + "\" is in " +
                                    path_to_utf8(settings_file())) +
           ". Remove it unless you trust every page that may connect.";
}

}  // namespace bridge
