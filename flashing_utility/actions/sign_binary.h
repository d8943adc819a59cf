#pragma once

// The action of the "Sign Binary File" button.

#include <QString>

#include "utils/state.h"
#include "utils/working_folders.h"

class QWidget;

// Signs an image that the user picks with the key in the data folder of `folders` into the signed
// path beside it, writing the picked path and then the signing's command line with its exit status
// on standard output, and says so in a message box over the main window of `state`. A cancelled
// picker ends it. Needs no port.
void sign_binary(state_table& state, const working_folders& folders);

// The file picker of the signing over `parent`, opening in `data_folder`: the picked path, or empty
// text when cancelled.
QString get_file_to_sign(QWidget* parent, const QString& data_folder);

// The picked path without a final lower-case ".bin", followed by "_signed.bin".
QString signed_image_path(const QString& picked_path);
