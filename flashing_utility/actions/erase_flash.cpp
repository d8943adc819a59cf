/*
 * Runs the tool's erase operation on the port held in the state, then reports the outcome over the
 * main window.
 */
#include "actions/erase_flash.h"

#include "tool_runner/tool_runner.h"
#include "utils/dialogs.h"

void erase_flash(state_table& state, const working_folders& folders) {
    const QString port = state.text_or_empty(KEY_COM_PORT);
    run_tool(erase_operation(port), folders.dependency_folder);
    dialogs().show_information(state.widget(KEY_ROOT), QStringLiteral("Flash erase"),
                               QStringLiteral("Flash erased successfully"));
}
