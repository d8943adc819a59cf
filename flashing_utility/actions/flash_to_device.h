#pragma once

// The action of the "Flash to Device" button.

#include <QString>

#include "utils/state.h"
#include "utils/working_folders.h"

class QWidget;

// Writes an image that the user picks at the address that the user types into the address dialog
// (get_flashing_address), on the board on the port recorded in `state`, the image picked in and
// the tool run in the working folders `folders`, and says so in a message
// box over the main window. flashing_address is cleared once an image is picked and then holds the
// accepted address; the write encrypts when flash_enc_arg, read after the dialog has gone, is
// "--encrypt". The command line is echoed on standard output before the run. A cancelled picker or
// a dialog closed without an address ends it; while this window's address dialog is open, another
// press brings that dialog to the front instead. Runs behind the port guard.
void flash_to_device(state_table& state, const working_folders& folders);

// The file picker of the write over `parent`, opening in `data_folder`: the picked path, or empty
// text when cancelled.
QString get_file_to_flash(QWidget* parent, const QString& data_folder);
