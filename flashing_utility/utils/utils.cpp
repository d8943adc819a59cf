#include "utils/utils.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>

#include "actions/hex_address.h"
#include "ports/ports.h"
#include "tool_runner/efuse_summary.h"
#include "tool_runner/tool_runner.h"
#include "utils/dialogs.h"

QString DEPENDENCY_FOLDER;
QString DATA_FOLDER;

namespace {

const QString BINARY_FILES_FILTER = QStringLiteral("Binary Files (*.bin)");
const QString ENCRYPT_ARGUMENT = QStringLiteral("--encrypt");
// From this counter value on, the eFuse has no bit left that could flip the parity again.
constexpr quint64 FINAL_COUNTER = 31;

// One line on standard output, flushed before a tool run writes its own output.
void print_line(const QString& line) {
    std::cout << line.toStdString() << std::endl;
}

// The address dialog of `root` that is still open, if any: a second write brings it to the front
// instead of opening another, so each write goes on with the address of its own dialog.
get_flashing_address* open_address_dialog(QWidget* root) {
    if (root == nullptr) {
        return nullptr;
    }
    for (auto* dialog : root->findChildren<get_flashing_address*>(Qt::FindDirectChildrenOnly)) {
        if (dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

void create_folder(const QString& folder, const char* name) {
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        throw std::runtime_error(
            std::string("Cannot create the ") + name + " folder \"" + folder.toStdString() +
            "\". Make sure that no file of that name stands in its place and "
            "that you may create folders there, then start the utility again.");
    }
}

// The name beside `path` that keeps it under `suffix`.
QString kept_name(const QString& path, const QString& suffix) {
    return path + QLatin1Char('.') + suffix + QStringLiteral(".bak");
}

// True when a file, or a link even to nothing, has `name`.
bool name_taken(const QString& name) {
    return QFileInfo::exists(name) || QFileInfo(name).isSymLink();
}

// The suffix under which `paths` are kept: the time of the move, and a count when a name of that
// time is taken already for any of them (two generations within one second). One suffix for all,
// so that files set aside together can be matched.
QString free_suffix(const QStringList& paths) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString suffix = stamp;
    const auto taken = [&](const QString& path) { return name_taken(kept_name(path, suffix)); };
    for (int count = 2; std::any_of(paths.begin(), paths.end(), taken); ++count) {
        suffix = stamp + QLatin1Char('-') + QString::number(count);
    }
    return suffix;
}

// Moves an existing file at `path` aside to `kept` instead of deleting it: a signing key that
// boards may already trust cannot be made again, and a failed generation must not cost it.
// Returns `kept`, nothing when there was no file; throws a message naming the file.
std::optional<QString> move_aside_if_present(const QString& path, const QString& kept,
                                             const char* what) {
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        return std::nullopt;
    }
    QFile file(path);
    if (!file.rename(kept)) {
        throw std::runtime_error(std::string("The old ") + what + " \"" + path.toStdString() +
                                 "\" could not be moved aside to \"" + kept.toStdString() + "\" (" +
                                 file.errorString().toStdString() + ").");
    }
    return kept;
}

// The key and its digest are moved aside together or not at all: a key left without its digest,
// or in place while its digest is gone, is a pair that no longer belongs together. Both kept
// names carry the same suffix.
void move_key_pair_aside(const QString& key, const QString& digest) {
    const char* advice =
        " Close any program that holds it, or move it away yourself, then generate the key pair "
        "again.";
    const QString suffix = free_suffix({key, digest});
    const std::optional<QString> key_kept = [&] {
        try {
            return move_aside_if_present(key, kept_name(key, suffix), "signing key");
        } catch (const std::runtime_error& failure) {
            throw std::runtime_error(failure.what() + std::string(advice));
        }
    }();
    try {
        move_aside_if_present(digest, kept_name(digest, suffix), "key digest");
    } catch (const std::runtime_error& failure) {
        std::string message = failure.what();
        if (!key_kept) {
            throw std::runtime_error(message + advice);
        }
        if (QFile::rename(*key_kept, key)) {
            throw std::runtime_error(message + " The signing key \"" + key.toStdString() +
                                     "\" stays in place." + advice);
        }
        throw std::runtime_error(message + " The signing key, already moved to \"" +
                                 key_kept->toStdString() +
                                 "\", could not be put back: rename it to \"" + key.toStdString() +
                                 "\" yourself." + advice);
    }
}

// The program ends once the main window and every port selection window are closed. Closing the
// last of them while a message box is open leaves the quit to the box, which, owned by the hidden
// main window, does not count as a window of its own: so check again once it has gone.
void end_if_no_window_left() {
    const QList<QWidget*> windows = QApplication::topLevelWidgets();
    const bool any_open = std::any_of(windows.begin(), windows.end(), [](QWidget* window) {
        return window->isVisible() && window->parentWidget() == nullptr;
    });
    if (!any_open) {
        QCoreApplication::quit();
    }
}

void change_flash_encryption(state_table& state, flash_encryption_change change) {
    const bool enabling = change == flash_encryption_change::enable;
    const QString port = state.text_or_empty(KEY_COM_PORT);
    const quint64 counter =
        flash_crypt_cnt_from_summary(run_tool_captured(efuse_summary_operation(port)));

    QString message;
    if (counter >= FINAL_COUNTER) {
        message = QStringLiteral(
            "Flash Encryption is enabled and this setting can no longer be changed for the device");
    } else if (is_odd_parity(counter) == enabling) {
        message = enabling ? QStringLiteral("Flash Encryption is already enabled")
                           : QStringLiteral("Flash Encryption is already disabled");
    } else {
        const quint64 new_value = (counter << 1) | 1;
        const tool_command counter_burn = counter_burn_operation(port, new_value);
        print_line(counter_burn.command_line());
        run_tool(counter_burn);
        if (enabling) {
            const tool_command config_burn = config_burn_operation(port);
            print_line(config_burn.command_line());
            run_tool(config_burn);
            message = QStringLiteral(
                          "Flash Encryption enabled successfully. Please note that flash "
                          "encryption can be disabled ") +
                      times_remaining(change, new_value) +
                      QStringLiteral(" more times on this device");
        } else {
            message = QStringLiteral(
                          "Flash Encryption disabled successfully.Please note that flashing can be "
                          "enabled ") +
                      times_remaining(change, new_value) +
                      QStringLiteral(" more times on this device");
        }
    }
    dialogs().show_information(state.widget(KEY_ROOT), QStringLiteral("Flash Encryption"), message);
    // Recorded only once the user has seen the outcome: a failure before this keeps the old value.
    state.set_text(KEY_FLASH_ENC_ARG, enabling ? ENCRYPT_ARGUMENT : QString());
}

}  // namespace

void handle_press(const QString& what, const std::function<void()>& handler) {
    if (tool_run_in_progress()) {
        return;
    }
    report_errors(what, handler);
}

void report_errors(const QString& what, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        std::cerr << "Error in the action of \"" << what.toStdString() << "\": " << error.what()
                  << std::endl;
        // A program started without a console shows no error stream: the window says it too. A
        // failed tool run has its summary there already, from the runner.
        if (dynamic_cast<const tool_error*>(&error) == nullptr)
            emit tool_runs().run_failed(QString::fromStdString(error.what()));
    } catch (...) {
        std::cerr << "Error in the action of \"" << what.toStdString()
                  << "\": unknown failure. Try again; if it persists, restart the utility."
                  << std::endl;
    }
}

void init_working_folders(const QString& program_folder) {
    const QDir parent(QDir::cleanPath(program_folder + QStringLiteral("/..")));
    DEPENDENCY_FOLDER = QDir::toNativeSeparators(parent.filePath(QStringLiteral("dependencies")));
    DATA_FOLDER = QDir::toNativeSeparators(parent.filePath(QStringLiteral("data")));
    create_folder(DEPENDENCY_FOLDER, "dependencies");
    create_folder(DATA_FOLDER, "data");
}

std::function<void()> check_port(state_table& state, std::function<void()> func) {
    return [&state, func = std::move(func)] {
        if (!state.text_or_empty(KEY_COM_PORT).isEmpty()) {
            func();
            return;
        }
        if (state.widget(KEY_ROOT) == nullptr) {
            return;
        }
        // The user presses the button again once a port is recorded.
        dialogs().wait_until_gone(list_com_ports(state));
    };
}

QWidget* list_com_ports(state_table& state) {
    // Listed first, so that a failing enumeration leaves no half-made window behind.
    const QStringList ports = get_ports();

    auto* window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Select COM port"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* dropdown = new QComboBox(window);
    dropdown->setEditable(false);
    dropdown->addItems(ports);
    dropdown->setCurrentIndex(-1);
    layout->addWidget(dropdown, 0, Qt::AlignHCenter);

    auto* select = new QPushButton(QStringLiteral("Select"), window);
    // The table dies with its main window, which this window may outlive.
    const QPointer<QWidget> owner = state.widget(KEY_ROOT);
    QObject::connect(select, &QPushButton::clicked, window, [window, dropdown, owner, &state] {
        handle_press(QStringLiteral("Select"),
                     [&] { set_com_port(window, dropdown, owner ? &state : nullptr); });
    });
    layout->addWidget(select, 0, Qt::AlignHCenter);

    window->show();
    return window;
}

void set_com_port(QWidget* root, QComboBox* dropdown, state_table* state) {
    const QString entry = dropdown->currentText();
    QWidget* main_window = nullptr;
    if (state != nullptr) {
        state->set_text(KEY_COM_PORT, entry.section(QLatin1Char(':'), 0, 0));
        main_window = state->widget(KEY_ROOT);
        if (auto* label = qobject_cast<QLabel*>(state->widget(KEY_PORT_LABEL))) {
            label->setText(QStringLiteral("PORT: ") + entry);
            // A long entry is elided in the label; the whole of it stays at hand.
            label->setToolTip(label->text());
        }
    }
    root->close();
    dialogs().show_information(main_window, QStringLiteral("Message"),
                               QStringLiteral("COM port is now configured. Please try again"));
    end_if_no_window_left();
}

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

void enable_flash_encryption(state_table& state) {
    change_flash_encryption(state, flash_encryption_change::enable);
}

void disable_flash_encryption(state_table& state) {
    change_flash_encryption(state, flash_encryption_change::disable);
}

void erase_flash(state_table& state) {
    const QString port = state.text_or_empty(KEY_COM_PORT);
    run_tool(erase_operation(port));
    dialogs().show_information(state.widget(KEY_ROOT), QStringLiteral("Flash erase"),
                               QStringLiteral("Flash erased successfully"));
}

QString get_file_to_flash(QWidget* parent) {
    return dialogs().pick_file(parent, DATA_FOLDER, BINARY_FILES_FILTER);
}

void flash_to_device(state_table& state) {
    QWidget* root = state.widget(KEY_ROOT);
    if (get_flashing_address* open = open_address_dialog(root)) {
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    const QString port = state.text_or_empty(KEY_COM_PORT);

    const QString image = get_file_to_flash(root);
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
    const bool encrypt = state.text_or_empty(KEY_FLASH_ENC_ARG) == ENCRYPT_ARGUMENT;
    const tool_command write = flash_write_operation(port, *address, image, encrypt);
    print_line(write.command_line(FLASH_WRITE_IMAGE_INDEX));
    run_tool(write);
    dialogs().show_information(root, QStringLiteral("Flashing"),
                               QStringLiteral("File Flashed successfully"));
}

get_flashing_address::get_flashing_address(QWidget* parent) : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Flashing Address"));
    resize(300, 150);
    create_widgets();
    show();
}

void get_flashing_address::create_widgets() {
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    // 10 pixels above and below each widget: 10 at the edges, 20 between neighbours.
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(20);

    auto* label = new QLabel(QStringLiteral("Enter a flashing address:"), this);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    entry = new QLineEdit(this);
    layout->addWidget(entry, 0, Qt::AlignHCenter);
    auto* submit_button = new QPushButton(QStringLiteral("Submit"), this);
    layout->addWidget(submit_button, 0, Qt::AlignHCenter);
    connect(submit_button, &QPushButton::clicked, this,
            [this] { handle_press(QStringLiteral("Submit"), [this] { submit_hex(); }); });
}

void get_flashing_address::submit_hex() {
    const auto address = normalise_hex_address(entry->text());
    if (!address) {
        dialogs().show_error(this, QStringLiteral("Error"),
                             QStringLiteral("Invalid hex number. Please try again."));
        return;
    }
    emit address_accepted(*address);
    close();
}

std::optional<QString> get_flashing_address::ask(QWidget* parent) {
    std::optional<QString> accepted;
    auto* dialog = new get_flashing_address(parent);
    const QMetaObject::Connection taking =
        connect(dialog, &get_flashing_address::address_accepted,
                [&accepted](const QString& address) { accepted = address; });
    dialogs().wait_until_gone(dialog);
    // The dialog may outlive this call until its deletion comes round; `accepted` does not.
    disconnect(taking);
    return accepted;
}

QString signing_file() {
    return QDir::toNativeSeparators(
        QDir(DATA_FOLDER).filePath(QStringLiteral("secure_boot_signing_key.pem")));
}

QString public_digest() {
    return QDir::toNativeSeparators(QDir(DATA_FOLDER).filePath(QStringLiteral("digest.bin")));
}

QString signed_image_path(const QString& picked_path) {
    const QString bin = QStringLiteral(".bin");
    const QString stem = picked_path.endsWith(bin, Qt::CaseSensitive)
                             ? picked_path.chopped(bin.size())
                             : picked_path;
    return stem + QStringLiteral("_signed.bin");
}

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

QString get_file_to_sign(QWidget* parent) {
    return dialogs().pick_file(parent, DATA_FOLDER, BINARY_FILES_FILTER);
}

void sign_binary(state_table& state) {
    const QString input = get_file_to_sign(state.widget(KEY_ROOT));
    if (input.isEmpty()) {
        return;
    }
    print_line(input);
    const QString signed_path = signed_image_path(input);
    const tool_command signing = image_signing_operation(signing_file(), signed_path, input);
    const int status = run_tool(signing);
    print_line(QStringLiteral("Signing command: ") + signing.command_line() +
               QStringLiteral(" (exit status ") + QString::number(status) + QLatin1Char(')'));
    dialogs().show_information(state.widget(KEY_ROOT), QStringLiteral("Sign Binary File"),
                               QStringLiteral("File signed successfully at: ") + signed_path);
}
