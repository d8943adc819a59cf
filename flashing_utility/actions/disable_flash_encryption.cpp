/*
 * Hands change_flash_encryption the burn step for turning encryption off; that function reads the
 * counter first and calls the step only when a bit still has to be burned.
 */
#include "actions/disable_flash_encryption.h"

#include "actions/flash_encryption.h"
#include "tool_runner/tool_runner.h"

void disable_flash_encryption(state_table& state, const working_folders& folders) {
    change_flash_encryption(
        state, folders, flash_encryption_change::disable,
        [&folders](const QString& port, quint64 new_value) {
            // A counter of 1 arrives here as 3, whose two set bits make the parity even.
            run_tool_echoed(counter_burn_operation(port, new_value), folders.dependency_folder);
            // No blank after the full stop: the message as users know it.
            return QStringLiteral(
                       "Flash Encryption disabled successfully.Please note that flashing can be "
                       "enabled ") +
                   times_remaining(flash_encryption_change::disable, new_value) +
                   QStringLiteral(" more times on this device");
        });
}
