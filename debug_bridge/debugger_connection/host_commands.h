#pragma once

// The user's way out of the command gate: a line "allow-host-commands" in the settings file
// beside the program, or the environment variable for one run, lets pages send GDB commands that
// reach this computer. Off unless the user says so.

#include <filesystem>
#include <string>

namespace bridge {

inline constexpr const char* BRIDGE_SETTINGS_FILE = "bridge_settings.txt";
inline constexpr const char* ALLOW_HOST_COMMANDS_LINE = "allow-host-commands";
inline constexpr const char* ALLOW_HOST_COMMANDS_VARIABLE = "DEBUG_BRIDGE_ALLOW_HOST_COMMANDS";

// Read now: the settings file's line, or the variable set to anything but "" or "0".
bool host_commands_allowed_by(const std::filesystem::path& settings_file);

// This run's choice, read from the settings file beside the program once, at the first call
// (start-up makes it), so that what the bridge said at start holds for the whole run.
bool host_commands_allowed();

// How a user allows them, for the refusal's log line.
std::string how_to_allow_host_commands();

// The start-up line when they are allowed.
std::string host_commands_warning();

}  // namespace bridge
