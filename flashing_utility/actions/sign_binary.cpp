/*
 * Signs a picked image with the key in the data folder and writes the result beside the input
 * under a new name. The picked path and the signing command with its exit status are printed, and
 * a message box then names the signed file.
 */
#include "actions/sign_binary.h"

#include "actions/signing_files.h"
#include "logs/print_line.h"
#include "tool_runner/tool_runner.h"
#include "utils/dialogs.h"

void sign_binary(state_table& state, const working_folders& folders) {
    QWidget* root = state.widget(KEY_ROOT);
    const QString input = get_file_to_sign(root, folders.data_folder);
    // Empty text means the picker was cancelled, so nothing is printed or run.
    if (input.isEmpty()) {
        return;
    }
    print_line(input);
    const QString signed_path = signed_image_path(input);
    const tool_command signing =
        image_signing_operation(signing_file(folders.data_folder), signed_path, input);
    const int status = run_tool(signing, folders.dependency_folder);
    print_line(QStringLiteral("Signing command: ") + signing.echo_line() +
               QStringLiteral(" (exit status ") + QString::number(status) + QLatin1Char(')'));
    dialogs().show_information(root, QStringLiteral("Sign Binary File"),
                               QStringLiteral("File signed successfully at: ") + signed_path);
}

QString get_file_to_sign(QWidget* parent, const QString& data_folder) {
    return dialogs().pick_file(parent, data_folder, QString::fromLatin1(BINARY_FILES_FILTER));
}

// Only a lower-case ".bin" ending is replaced: "app.bin" gives "app_signed.bin", while "app.BIN"
// gives "app.BIN_signed.bin".
QString signed_image_path(const QString& picked_path) {
    const QString bin = QStringLiteral(".bin");
    const QString stem = picked_path.endsWith(bin, Qt::CaseSensitive)
                             ? picked_path.chopped(bin.size())
                             : picked_path;
    return stem + QStringLiteral("_signed.bin");
}
