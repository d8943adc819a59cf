#pragma once

// The action of the "Enable Flash Encryption" button.

#include "utils/state.h"
#include "utils/working_folders.h"

// Turns flash encryption on for the board on the port recorded in `state`: unless the counter
// is final or its parity odd already, burns the next counter value and then FLASH_CRYPT_CONFIG,
// each echoed on standard output, and tells how often encryption can still be disabled. Later
// writes encrypt ("--encrypt" under flash_enc_arg). Runs behind the port guard; see
// change_flash_encryption.
void enable_flash_encryption(state_table& state, const working_folders& folders);
