#pragma once

// Which member names of the payload archive (and which symlink targets) would land outside the
// dependencies folder, and where the safe ones land. Shared by the installer's files only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::payload_detail {

// True for '/' and '\\' on every system: both separate the parts of a member name.
bool is_separator(char c);

// Why a member name or symlink target could reach outside the dependencies folder, or nothing.
// Such archives are refused as a whole rather than "contained" by dropping the bad parts: a
// payload that holds them is not the one we ship, and guessing where its files belong would
// install something nobody built. Any ".." is refused, even one that would stay inside, because
// our payload never needs it and that keeps the rule obviously safe.
std::optional<std::string> escape_reason(std::string_view name);

// Where a name that escape_reason let pass lands, relative to the dependencies folder: its
// parts (read as UTF-8) joined, empty parts and "." left out; empty when nothing is left.
std::filesystem::path relative_path(std::string_view name);

}  // namespace bridge::payload_detail
