#include "actions/flash_to_device.h"

#include "actions/get_flashing_address.h"
#include "tool_runner/tool_runner.h"
#include "utils/dialogs.h"

namespace {

// Brings the address dialog of `root` that is still open, if any, to the front: a second write
// does that instead of opening another, so each write goes on with the address of its own dialog.
bool raised_open_address_dialog(QWidget* root) {
    if (root == nullptr) {
        return false;
    }
    for (auto* dialog : root->findChildren<get_flashing_address*>(Qt::FindDirectChildrenOnly)) {
        if (dialog->isVisible()) {
            dialog->show();
            dialog->raise();
            dialog->activateWindow();
            return true;
        }
    }
    return false;
}

}  // namespace

void flash_to_device(state_table& state, const working_folders& folders) {
    QWidget* root = state.widget(KEY_ROOT);
    if (raised_open_address_dialog(root)) {
        return;
    }
    const QString port = state.text_or_empty(KEY_COM_PORT);
    const QString image = get_file_to_flash(root, folders.data_folder);
    if (image.isEmpty()) {
        return;
    }
    state.erase(KEY_FLASHING_ADDRESS);
    const std::optional<QString> address = get_flashing_address::ask(root);
    if (!address) {
        return;
    }
    state.set_text(KEY_FLASHING_ADDRESS, *address);
    // Read only now: a flash encryption action finished during the wait decides.
    const bool encrypt = state.text_or_empty(KEY_FLASH_ENC_ARG) == QLatin1String(ENCRYPT_ARGUMENT);
    run_tool_echoed(flash_write_operation(port, *address, image, encrypt),
                    folders.dependency_folder);
    dialogs().show_information(root, QStringLiteral("Flashing"),
                               QStringLiteral("File Flashed successfully"));
}

QString get_file_to_flash(QWidget* parent, const QString& data_folder) {
    return dialogs().pick_file(parent, data_folder, QString::fromLatin1(BINARY_FILES_FILTER));
}
