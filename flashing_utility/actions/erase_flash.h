#pragma once

// The action of the "Erase Flash" button.

#include "utils/state.h"

// Erases the whole flash of the board on the port recorded in `state` and says so in a message
// box over the main window. Runs behind the port guard.
void erase_flash(state_table& state);
