#include "ports/port_guard.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ports/ports.h"
#include "utils/action_errors.h"
#include "utils/dialogs.h"

namespace {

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

// Shows the chosen entry in the port label of `state`, if the label still exists.
void show_port(const state_table& state, const QString& entry) {
    if (auto* label = qobject_cast<QLabel*>(state.widget(KEY_PORT_LABEL))) {
        label->setText(QStringLiteral("PORT: ") + entry);
        // A long entry is elided in the label; the whole of it stays at hand.
        label->setToolTip(label->text());
    }
}

}  // namespace

std::function<void()> check_port(state_table& state, std::function<void()> func) {
    return [&state, func = std::move(func)] {
        if (!state.text_or_empty(KEY_COM_PORT).isEmpty()) {
            func();
            return;
        }
        if (state.widget(KEY_ROOT) == nullptr) {
            return;
        }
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
    // The table ends with its main window, which this window may outlive.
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
    if (state != nullptr) {
        state->set_text(KEY_COM_PORT, entry.section(QLatin1Char(':'), 0, 0));
        show_port(*state, entry);
    }
    root->close();
    dialogs().show_information(state != nullptr ? state->widget(KEY_ROOT) : nullptr,
                               QStringLiteral("Message"),
                               QStringLiteral("COM port is now configured. Please try again"));
    end_if_no_window_left();
}
