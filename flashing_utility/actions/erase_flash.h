#pragma once

// The action of the "Erase Flash" button.

#include "utils/state.h"
#include "utils/working_folders.h"

// Erases the whole flash of the board on the port recorded in `state`, running the tool in the
// dependencies folder of `folders`, and says so in a message box over the main window. Runs
// behind the port guard.
void erase_flash(state_table& state, const working_folders& folders);
