#include "actions/generate_key_pair.h"

#include "actions/key_pair_backup.h"
#include "actions/signing_files.h"
#include "tool_runner/tool_runner.h"
#include "utils/dialogs.h"
#include "utils/working_folders.h"

void generate_key_pair(state_table& state) {
    const QString key = signing_file();
    const QString digest = public_digest();
    move_key_pair_aside(key, digest);
    run_tool(key_generation_operation(key));
    run_tool(key_digest_operation(key, digest));
    dialogs().show_information(
        state.widget(KEY_ROOT), QStringLiteral("Binary Signing"),
        QStringLiteral("Public and Private keys generated successfully in folder: ") + DATA_FOLDER);
}
