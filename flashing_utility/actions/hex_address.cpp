/*
 * Checks an address in one pass over its characters and rebuilds it in a single normal form. Sign
 * and prefix are taken off first, the digits are collected without underscores, and leading zeros
 * go last.
 */
#include "actions/hex_address.h"

namespace {

// Compares against ASCII ranges, so digits of other scripts are refused.
bool is_hex_digit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

}  // namespace

// For example, "-0x_00AB" collects the digits "00ab", drops two zeros and returns "-0xab".
std::optional<QString> normalise_hex_address(const QString& text) {
    const QString trimmed = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < trimmed.size() && (trimmed[i] == QLatin1Char('+') || trimmed[i] == QLatin1Char('-'))) {
        negative = trimmed[i] == QLatin1Char('-');
        ++i;
    }
    bool prefixed = false;
    if (i + 1 < trimmed.size() && trimmed[i] == QLatin1Char('0') &&
        (trimmed[i + 1] == QLatin1Char('x') || trimmed[i + 1] == QLatin1Char('X'))) {
        prefixed = true;
        i += 2;
    }

    QString digits;
    // An underscore is allowed where a digit must follow: right after the prefix, or after a
    // digit. It may never end the text or follow another underscore.
    bool underscore_allowed = prefixed;
    bool last_was_underscore = false;
    for (; i < trimmed.size(); ++i) {
        const QChar c = trimmed[i];
        if (c == QLatin1Char('_')) {
            if (!underscore_allowed) {
                return std::nullopt;
            }
            underscore_allowed = false;
            last_was_underscore = true;
        } else if (is_hex_digit(c)) {
            digits += c.toLower();
            underscore_allowed = true;
            last_was_underscore = false;
        } else {
            return std::nullopt;
        }
    }
    // Refuses text with no digits, such as "0x" or a lone sign, and text ending in an underscore.
    if (digits.isEmpty() || last_was_underscore) {
        return std::nullopt;
    }

    qsizetype first_significant = 0;
    // Stops before the last digit, so "000" keeps one zero, and the check below then drops any
    // sign.
    while (first_significant < digits.size() - 1 && digits[first_significant] == QLatin1Char('0')) {
        ++first_significant;
    }
    const QString value = digits.mid(first_significant);
    if (value == QLatin1String("0")) {
        return QStringLiteral("0x0");
    }
    return (negative ? QStringLiteral("-0x") : QStringLiteral("0x")) + value;
}
