#pragma once

// The debug folder as uploads make it. A message being received makes it for its temporary files
// when it is missing, and removes it again when the message is dropped before a file transfer has
// used it, so that an abandoned first upload leaves nothing behind; a file transfer keeps it for
// good. Messages are received on the server's loop and transfers run on the handling thread, for
// different connections at the same time: one lock orders all of this, so that the folder is never
// removed while another upload is about to write into it.

#include <filesystem>
#include <system_error>

namespace bridge {

// Makes `folder` for a message's temporary files when it is missing; false when that fails. Each
// call that succeeded is matched by one release.
bool hold_debug_folder_for_spooling(const std::filesystem::path& folder);

// After the message's temporary files are gone: removes the folder when spooling made it, no other
// message holds it and no file transfer has used it.
void release_debug_folder_for_spooling(const std::filesystem::path& folder);

// A file transfer's: makes `folder` when it is missing and keeps it whatever happens later.
std::error_code keep_debug_folder(const std::filesystem::path& folder);

}  // namespace bridge
