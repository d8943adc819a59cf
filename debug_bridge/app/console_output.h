#pragma once

// The standard streams made ready for the bridge's lines (buffering, the console's code page).

namespace bridge {

// Log lines reach a pipe or a file as soon as they are written, and a Windows console shows
// UTF-8 text (folder names outside the console's code page) as written.
void prepare_standard_output();

// Gives the console back its own code page; for ways out that skip the exit handlers.
void restore_standard_output();

}  // namespace bridge
