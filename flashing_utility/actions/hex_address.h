#pragma once

// The flash address syntax of the address dialog.

#include <QString>
#include <optional>

// Accepts, after white space at both ends is dropped: an optional sign, an optional 0x or 0X
// prefix, then one or more hexadecimal digits, where single underscores may stand between two
// digits and between the prefix and the first digit. Returns the normalised form: "0x" and the
// digits in lower case without leading zeros ("0x0" for zero), with "-" in front for a negative
// value. Returns nothing for any other text.
// The number has no length limit, so it is normalised on its digits, never through an integer.
std::optional<QString> normalise_hex_address(const QString& text);
