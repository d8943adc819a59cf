#pragma once

// The address dialog of the write: it asks for the flash address and hands on the one it accepts.

#include <QString>
#include <QWidget>
#include <optional>

class QLineEdit;

// A non-modal window of its own, owned by the main window: the label "Enter a flashing address:",
// an entry and a "Submit" button, which alone submits the text (see normalise_hex_address).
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
