#pragma once

// Uploaded files: the rules for their names, and storing one file whole in the debug folder from
// its Base64 content as the message carries it, or from the temporary file that content was
// decoded into while the message arrived.

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

namespace bridge {

class spooled_content;

// Why a file could not be stored, in words for the log.
class upload_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One element of a transfer's file list, as the message gives it.
struct file_object {
    bool has_filename = false;
    bool filename_is_text = false;
    std::string filename;
    bool has_content = false;
    bool content_is_string = false;
    // The content between its quotes, escapes not decoded, inside the message buffer (checked
    // as JSON): decoded in place. For a spooled content, what follows its placeholder.
    std::span<char> content;
    // The temporary file the content's beginning was decoded into as the message arrived, or
    // nullptr; `content` then holds the rest of its text (mostly nothing).
    spooled_content* spooled = nullptr;
};

// Stores the file in `folder`: the content is decoded into a temporary file there (a spooled
// content: its rest after what arrived spooled), which then replaces the file in one step, so that
// a process holding the old file open goes on reading the old bytes. A name that is no bare file
// name fails before anything is written; content that is missing, cannot be decoded or cannot be
// written leaves an empty file under the name (put in place the same way). Throws upload_error.
void store_file(const file_object& file, const std::filesystem::path& folder);

// True for a name that may be stored directly in the debug folder.
bool is_bare_file_name(const std::string& name);

}  // namespace bridge
