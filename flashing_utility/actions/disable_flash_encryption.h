#pragma once

// The action of the "Disable Flash Encryption" button.

#include "utils/state.h"
#include "utils/working_folders.h"

// Turns flash encryption off for the board on the port recorded in `state`: unless the counter
// is final or its parity even already, burns the next counter value, echoed on standard output,
// and tells how often encryption can still be enabled. Later writes do not encrypt (empty
// flash_enc_arg). Runs behind the port guard; see change_flash_encryption.
void disable_flash_encryption(state_table& state, const working_folders& folders);
