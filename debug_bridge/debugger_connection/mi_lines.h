#pragma once

// The lines the controller writes to GDB and reads from it: tokens, body prompts, GDB's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mi_record.h"

namespace bridge::gdb_mi {

// `line` with `token` in front and a line end, the way GDB takes a token before a command.
std::string tokened(std::uint64_t token, std::string_view line);

// The record's token as a number; nothing when it has none or it is no number.
std::optional<std::uint64_t> token_of(const record& parsed);

// True for GDB's prompt for the next line of a block's body.
bool is_body_prompt(const record& parsed);

// Converts every string inside `item` from GDB's code page to UTF-8.
void strings_to_utf8(value& item);

}  // namespace bridge::gdb_mi
