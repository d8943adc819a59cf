/*
 * Assembles the window from top to bottom: the port label, one button for each row of
 * ACTION_BUTTONS, and the tool run panel laid over the lower edge. Label and buttons share one
 * stacking layout, so the order of the calls in the constructor fixes their places. A press runs
 * the row's action with this window's state table and folders, through the port check where the
 * row asks for it.
 */
#include "window/main_window.h"

#include <QPalette>
#include <QVBoxLayout>

#include "actions/disable_flash_encryption.h"
#include "actions/enable_flash_encryption.h"
#include "actions/erase_flash.h"
#include "actions/flash_to_device.h"
#include "actions/generate_key_pair.h"
#include "actions/sign_binary.h"
#include "ports/port_guard.h"
#include "window/buttons.h"
#include "window/elided_label.h"
#include "window/tool_run_panel.h"

namespace {

// One button of the main window: its caption, its action and whether the port guard stands in
// front of the action (the actions that talk to the board).
struct action_button {
    const char* caption;
    void (*action)(state_table& state, const working_folders& folders);
    bool needs_port;
};

// The order of the rows is the order of the buttons on screen. A new action needs only a row here,
// with `needs_port` true if it talks to the board.
const action_button ACTION_BUTTONS[] = {
    {"Erase Flash", erase_flash, true},
    {"Enable Flash Encryption", enable_flash_encryption, true},
    {"Disable Flash Encryption", disable_flash_encryption, true},
    {"Generate Key Pair", generate_key_pair, false},
    {"Sign Binary File", sign_binary, false},
    {"Flash to Device", flash_to_device, true},
};

}  // namespace

main_window::main_window(const working_folders& folders) : folders_(folders) {
    setWindowTitle(QStringLiteral("Flashing Utility"));
    resize(260, 320);
    // The window keeps the size it is given: no font or label text makes it grow.
    stacking_layout(this)->setSizeConstraint(QLayout::SetNoConstraint);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(QStringLiteral("#fff")));
    setPalette(palette);
    // The palette's window colour is painted as background only with this switched on.
    setAutoFillBackground(true);

    QWidget* port_label = add_port_label();
    add_action_buttons();
    add_tool_run_panel(this);

    state_variables.set_widget(KEY_ROOT, this);
    state_variables.set_widget(KEY_PORT_LABEL, port_label);
}

QWidget* main_window::add_port_label() {
    auto* label = new elided_label(
        QStringLiteral("PORT: ") + state_variables.text_or_empty(KEY_COM_PORT), this);
    // Centred, the label takes the width its text asks for, up to that of the window; beyond that
    // the text is elided.
    stacking_layout(this)->addWidget(label, 0, Qt::AlignHCenter);
    return label;
}

void main_window::add_action_buttons() {
    const button_options button{
        .width_chars = 20,
        .background = QStringLiteral("#3498db"),
        .foreground = QStringLiteral("#ffffff"),
        .font_family = QStringLiteral("Arial"),
        .font_size = 10,
        .bold = true,
    };
    // In a window 260 pixels wide the side margins leave each button 220 pixels. The margins above
    // and below add up, so neighbours stand 20 pixels apart.
    const placement_options button_around{
        .margin_left = 20,
        .margin_right = 20,
        .margin_top = 10,
        .margin_bottom = 10,
        .fill_width = true,
    };
    for (const action_button& row : ACTION_BUTTONS) {
        // Captures the window itself, which holds because the button is its child and the
        // connection ends with the button. `row.action` is copied, so the handler keeps no
        // reference to the loop's row.
        std::function<void()> handler = [this, action = row.action] {
            action(state_variables, folders_);
        };
        if (row.needs_port) {
            // The guard takes over the plain handler and returns the one that the button will run.
            handler = check_port(state_variables, std::move(handler));
        }
        add_button(this, QString::fromUtf8(row.caption), button, button_around, std::move(handler));
    }
}
