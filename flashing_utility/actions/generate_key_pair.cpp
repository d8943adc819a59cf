/*
 * Moves the old key pair away, then has the tool make a new key and, from that key, its digest.
 */
#include "actions/generate_key_pair.h"

#include "actions/key_pair_backup.h"
#include "actions/signing_files.h"
#include "tool_runner/tool_runner.h"
#include "utils/dialogs.h"

void generate_key_pair(state_table& state, const working_folders& folders) {
    const QString key = signing_file(folders.data_folder);
    const QString digest = public_digest(folders.data_folder);
    // This throws when a file cannot be moved, so neither tool run starts while an old file is
    // still in place.
    move_key_pair_aside(key, digest);
    run_tool(key_generation_operation(key), folders.dependency_folder);
    run_tool(key_digest_operation(key, digest), folders.dependency_folder);
    dialogs().show_information(
        state.widget(KEY_ROOT), QStringLiteral("Binary Signing"),
        QStringLiteral("Public and Private keys generated successfully in folder: ") +
            folders.data_folder);
}
