#pragma once

// The action of the "Generate Key Pair" button.

#include "utils/state.h"
#include "utils/working_folders.h"

// Makes a new secure boot signing key and its digest in the data folder of `folders`, the old pair
// set aside first (see move_key_pair_aside), and says so in a message box over the main window of
// `state`. Needs no port.
void generate_key_pair(state_table& state, const working_folders& folders);
