#pragma once

// Which pages may open the bridge's WebSocket: the origin check of each handshake.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// Any web site the user visits may open a WebSocket to localhost, and GDB commands pass through
// the bridge, so a handshake is accepted only from a local program (no Origin header), a page
// served from this machine, or an origin the user has listed.

inline constexpr const char* ALLOWED_ORIGINS_FILE = "allowed_origins.txt";
inline constexpr const char* ALLOWED_ORIGINS_VARIABLE = "DEBUG_BRIDGE_ALLOWED_ORIGINS";

// http or https on localhost, 127.0.0.1 or [::1], with any port or none.
bool is_loopback_origin(std::string_view origin);

// Origins from the settings file (one a line, '#' starts a comment) and the environment
// variable (comma-separated). A missing file means no listed origins.
std::vector<std::string> allowed_origins(const std::filesystem::path& settings_file);

// The decision for one handshake: nullopt when accepted, otherwise the log line to write.
std::optional<std::string> check_origin(std::optional<std::string_view> origin,
                                        const std::filesystem::path& settings_file);

}  // namespace bridge
