/*
 * Hands change_flash_encryption the burn step for turning encryption on, which burns two eFuse
 * values where disabling burns one.
 */
#include "actions/enable_flash_encryption.h"

#include "actions/flash_encryption.h"
#include "tool_runner/tool_runner.h"

void enable_flash_encryption(state_table& state, const working_folders& folders) {
    change_flash_encryption(
        state, folders, flash_encryption_change::enable,
        [&folders](const QString& port, quint64 new_value) {
            // A counter of 3 arrives here as 7, whose three set bits make the parity odd;
            // times_remaining then gives 1.
            run_tool_echoed(counter_burn_operation(port, new_value), folders.dependency_folder);
            run_tool_echoed(config_burn_operation(port), folders.dependency_folder);
            return QStringLiteral(
                       "Flash Encryption enabled successfully. Please note that flash "
                       "encryption can be disabled ") +
                   times_remaining(flash_encryption_change::enable, new_value) +
                   QStringLiteral(" more times on this device");
        });
}
