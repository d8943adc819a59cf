#pragma once

// A command message read into what it asks for. One walk of the message both checks the whole
// document (json_check.h) and reads the members the command needs; the last occurrence of a name
// counts. File contents stay in the message buffer, to be decoded in place.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "content_spool.h"
#include "uploaded_files.h"

namespace bridge {

// A failure of one command message; its text goes into the "Error: " log line.
struct command_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How many readable bytes the reader needs past a message's end.
inline constexpr std::size_t MESSAGE_PADDING = 64;

// One element of a transfer's file list: the file it describes, or why it describes none (the
// text for the log), which fails the transfer when the element's turn comes.
struct file_element {
    std::optional<std::string> refusal;
    file_object file;
};

// FILE_TRANSFER: the files to store, in list order, or why the message has no list to store
// (the text for the log).
struct file_transfer_command {
    std::optional<std::string> refusal;
    std::vector<file_element> files;
};

// DEBUG_REQUEST: the action for GDB, or why the message has none (the text for the log).
struct debug_request_command {
    std::optional<std::string> refusal;
    std::string action;
    // The message's "output" is the literal true: the reply then carries GDB's words.
    bool output_wanted = false;
};

// A message of any other type.
struct unknown_command {};

using command = std::variant<file_transfer_command, debug_request_command, unknown_command>;

struct command_message {
    // The type, when it is text: the log line of a failure names it.
    std::optional<std::string> type;
    command what;
};

// Reads the message at `data`: `size` bytes, writable, followed by `capacity - size` more
// readable bytes (at least MESSAGE_PADDING). Throws when the message is no command, with the text
// for the log: json_error (json_check.h) when the document fails the check, else command_error
// (not valid JSON to the reader, not an object, a structure or a type or action that cannot be
// read, no type). The command's file contents lie in `data`. When `data` is a skeleton
// (upload_scanner.h), `spooled` holds its spooled contents: a file content whose text begins where
// one's placeholder does is that one. Calls must not overlap: they share the reader.
command_message read_command(char* data, std::size_t size, std::size_t capacity,
                             spooled_contents* spooled = nullptr);

// The reader keeps the capacity of the largest message it has read, several times the message's
// size; after a message larger than a megabyte this gives it back. Not while a message is read.
void release_large_parser();

}  // namespace bridge
