/*
 * Decides on a handshake by its Origin text alone. check_origin accepts a missing origin or a
 * loopback one at once, and only for others has allowed_origins gather the user's list from the
 * settings file and the environment. An origin found in neither gets a refusal text that tells the
 * user how to list it.
 */
#include "origin_check.h"

#include <algorithm>
#include <cstdlib>

#include "base/path_text.h"
#include "base/setting_lines.h"

namespace bridge {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_loopback_origin(std::string_view origin) {
    std::string_view rest;
    if (origin.starts_with("http://")) {
        rest = origin.substr(7);
    } else if (origin.starts_with("https://")) {
        rest = origin.substr(8);
    } else {
        // Also the way out for the text null, which browsers send for a page with an opaque
        // origin.
        return false;
    }
    for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
        if (!rest.starts_with(host))
            continue;
        const std::string_view after = rest.substr(host.size());
        // Exact host match: "localhost.evil.example" or "127.0.0.1.nip.io" must not pass.
        if (after.empty())
            return true;
        // A colon needs at least one digit after it, and nothing else may follow: ":8080" passes,
        // ":" and ":80/" do not.
        if (after.front() == ':' && all_digits(after.substr(1)))
            return true;
        // None of the three hosts is a prefix of another, so no later one could match.
        return false;
    }
    return false;
}

std::vector<std::string> allowed_origins(const std::filesystem::path& settings_file) {
    std::vector<std::string> origins = setting_lines(settings_file);
    if (const char* variable = std::getenv(ALLOWED_ORIGINS_VARIABLE)) {
        std::string_view list(variable);
        while (!list.empty()) {
            const auto comma = list.find(',');
            // Without a comma, substr takes the whole rest, and the last step then empties the
            // list to end the loop.
            const std::string_view entry = trimmed(list.substr(0, comma));
            if (!entry.empty())
                origins.emplace_back(entry);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        }
    }
    return origins;
}

std::optional<std::string> check_origin(std::optional<std::string_view> origin,
                                        const std::filesystem::path& settings_file) {
    if (!origin || is_loopback_origin(*origin))
        return std::nullopt;
    const auto listed = allowed_origins(settings_file);
    // The whole text must be equal, so a listed entry needs the same scheme, port and letter case
    // as the header.
    if (std::find(listed.begin(), listed.end(), *origin) != listed.end())
        return std::nullopt;
    return "Refused a WebSocket connection from origin " + std::string(*origin) +
           ": only pages served from this machine may connect. To allow this origin, add the "
           "line \"" +
           std::string(*origin) + "\" to " + path_to_utf8(settings_file) + " or set " +
           ALLOWED_ORIGINS_VARIABLE + "=" + std::string(*origin) + " before starting the bridge.";
}

}  // namespace bridge
