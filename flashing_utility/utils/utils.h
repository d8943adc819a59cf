#pragma once

// The utility's working folders, the port guard and port selection window, and the six actions
// with their dialogs.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "utils/state.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Fixed once at start-up by init_working_folders: "dependencies" (the chip tools' folder and the
// working directory of every tool run) and "data" (signing key, digest; where pickers open).
extern QString DEPENDENCY_FOLDER;
extern QString DATA_FOLDER;

// Sets both folders one level above `program_folder` and creates them with any missing parents;
// existing folders are left as they are. Throws std::runtime_error when one cannot be created.
void init_working_folders(const QString& program_folder);

// Port guard: runs `func` when a port is recorded in `state`; otherwise, when `state` has a main
// window recorded, opens a port selection window and waits until it is gone, with the main window
// live, then returns without running `func`. The guard belongs to a button of the window that
// owns `state`, so it never outlives the table.
std::function<void()> check_port(state_table& state, std::function<void()> func);
// Opens an independent "Select COM port" window for the main window whose table is `state`, and
// returns it. The window may outlive the main window.
QWidget* list_com_ports(state_table& state);
// The "Select" button of the port selection window `root`: records the choice in `state`, null
// once the main window that owned it has been destroyed (the choice then has nowhere to go).
void set_com_port(QWidget* root, QComboBox* dropdown, state_table* state);

// Flash encryption.
bool is_odd_parity(quint64 num);
enum class flash_encryption_change { enable, disable };
// Text shown as the number of changes left after burning `new_value`.
QString times_remaining(flash_encryption_change change, quint64 new_value);
void enable_flash_encryption(state_table& state);
void disable_flash_encryption(state_table& state);

// Erase and write.
void erase_flash(state_table& state);
void flash_to_device(state_table& state);
QString get_file_to_flash(QWidget* parent);

// The non-modal address dialog of flash_to_device: a window of its own, owned by the main
// window, that hands the address it accepts to whoever asked for it.
class get_flashing_address : public QWidget {
    Q_OBJECT
  public:
    // Sets the title and the size, builds the content and shows the dialog at once; the dialog
    // deletes itself once closed.
    explicit get_flashing_address(QWidget* parent);

    // Opens the dialog over `parent` and waits, with events handled, until it has gone. Returns
    // the address it accepted, normalised, or nothing when it was closed without one.
    static std::optional<QString> ask(QWidget* parent);

  signals:
    // Submit took `address`, normalised; the dialog closes right after.
    void address_accepted(const QString& address);

  private:
    // The label, the entry and the Submit button, top to bottom.
    void create_widgets();
    // Submit: a valid address is handed on and closes the dialog; any other text is refused in an
    // error box and stays in the entry.
    void submit_hex();

    QLineEdit* entry = nullptr;
};

// Secure boot signing.
QString signing_file();   // the key in the data folder
QString public_digest();  // its digest in the data folder
// The picked path without a final lower-case ".bin", followed by "_signed.bin".
QString signed_image_path(const QString& picked_path);
void generate_key_pair(state_table& state);
void sign_binary(state_table& state);
QString get_file_to_sign(QWidget* parent);

// Runs the handler of a button of the utility's windows through report_errors, unless a chip tool
// is running: then the press is ignored, so that one action runs at a time.
void handle_press(const QString& what, const std::function<void()>& handler);

// Runs one event handler of the utility. A failure ends the handler only: it is reported with its
// details on standard error, naming `what` was running, and in the main window's status line
// (a failed tool run by the runner's summary, any other failure by its message); the windows
// stay usable.
void report_errors(const QString& what, const std::function<void()>& handler);
