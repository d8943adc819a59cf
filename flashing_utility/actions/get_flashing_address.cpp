/*
 * Shows the address dialog and turns its signal-based result into a return value. The static ask
 * creates the dialog, listens for address_accepted and waits; Submit normalises the text, emits
 * the signal and closes the dialog, which ends the wait.
 */
#include "actions/get_flashing_address.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "actions/hex_address.h"
#include "utils/action_errors.h"
#include "utils/dialogs.h"

get_flashing_address::get_flashing_address(QWidget* parent) : QWidget(parent, Qt::Window) {
    // Closing deletes the dialog, so a caller must not keep the pointer after the wait.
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
    // The signal goes out before the close, so that ask already holds the address when its wait
    // ends.
    emit address_accepted(*address);
    close();
}

// The result stays empty unless the signal arrives, which is how closing the window without a
// valid Submit comes back as nothing.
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
