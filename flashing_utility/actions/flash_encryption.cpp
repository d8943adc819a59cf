#include "actions/flash_encryption.h"

#include <map>
#include <optional>

#include "tool_runner/efuse_summary.h"
#include "tool_runner/tool_runner.h"
#include "utils/dialogs.h"

namespace {

// From this counter value on, the eFuse has no bit left that could flip the parity again.
constexpr quint64 FINAL_COUNTER = 31;

// The message of a change that the counter leaves nothing to do for, nothing when it is to burn.
std::optional<QString> unchanged_message(flash_encryption_change change, quint64 counter) {
    const bool enabling = change == flash_encryption_change::enable;
    if (counter >= FINAL_COUNTER) {
        return QStringLiteral(
            "Flash Encryption is enabled and this setting can no longer be changed for the device");
    }
    if (is_odd_parity(counter) == enabling) {
        return enabling ? QStringLiteral("Flash Encryption is already enabled")
                        : QStringLiteral("Flash Encryption is already disabled");
    }
    return std::nullopt;
}

}  // namespace

bool is_odd_parity(quint64 num) {
    unsigned count = 0;
    while (num != 0) {
        count += num & 1U;
        num >>= 1U;
    }
    return count % 2 == 1;
}

QString times_remaining(flash_encryption_change change, quint64 new_value) {
    static const std::map<QString, QString> enable_rows{{"1", "2"}, {"7", "1"}, {"31", "0"}};
    static const std::map<QString, QString> disable_rows{{"3", "2"}, {"15", "1"}};
    const bool enabling = change == flash_encryption_change::enable;
    const auto& rows = enabling ? enable_rows : disable_rows;
    const auto row = rows.find(QString::number(new_value));
    if (row != rows.end()) {
        return row->second;
    }
    return enabling ? QStringLiteral("0") : QStringLiteral("1");
}

void change_flash_encryption(state_table& state, const working_folders& folders,
                             flash_encryption_change change, const counter_burn& burn) {
    const QString port = state.text_or_empty(KEY_COM_PORT);
    const quint64 counter = flash_crypt_cnt_from_summary(
        run_tool_captured(efuse_summary_operation(port), folders.dependency_folder));
    std::optional<QString> message = unchanged_message(change, counter);
    if (!message) {
        // One more set bit flips the parity.
        message = burn(port, (counter << 1) | 1);
    }
    dialogs().show_information(state.widget(KEY_ROOT), QStringLiteral("Flash Encryption"),
                               *message);
    // Recorded only once the user has seen the outcome: a failure before this keeps the old value.
    state.set_text(KEY_FLASH_ENC_ARG, change == flash_encryption_change::enable
                                          ? QString::fromLatin1(ENCRYPT_ARGUMENT)
                                          : QString());
}
