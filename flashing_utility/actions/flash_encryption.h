#pragma once

// What the two flash encryption actions share: the board's FLASH_CRYPT_CNT eFuse counter, whose
// parity says whether flash encryption is on, and one change of it.

#include <QString>
#include <functional>

#include "utils/state.h"
#include "utils/working_folders.h"

// True when `num` has an odd number of set bits (flash encryption on).
bool is_odd_parity(quint64 num);

// Which of the two actions changes the counter.
enum class flash_encryption_change { enable, disable };

// Text shown as the number of changes left after burning `new_value`.
QString times_remaining(flash_encryption_change change, quint64 new_value);

// Burns the counter of the board on `port` to `new_value`, with whatever else the change needs,
// and returns the success message.
using counter_burn = std::function<QString(const QString& port, quint64 new_value)>;

// One flash encryption action on the board on the port recorded in `state`, its tools run in the
// dependencies folder of `folders`: reads the counter from the board's eFuse summary; a final
// counter (31 or more) or one whose parity says that the change is in place already is only
// reported, any other is changed by `burn` to the next value (one more set bit). The outcome is
// shown in the "Flash Encryption" box over the main window; once it has been dismissed,
// flash_enc_arg records the change: "--encrypt" after an enable, empty text after a disable. A
// failure before that keeps the old value.
void change_flash_encryption(state_table& state, const working_folders& folders,
                             flash_encryption_change change, const counter_burn& burn);
