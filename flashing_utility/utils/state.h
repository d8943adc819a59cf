#pragma once

// The state table: the one piece of data that the utility's actions share. The main window owns
// it, so it lives as long as that window; it starts empty, and any entry may be absent.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <variant>

// Texts (port, flash encryption argument, address) and the two widgets of the main window.
// Widgets are held through QPointer so that a destroyed window reads as absent, never dangling.
using state_value = std::variant<QString, QPointer<QWidget>>;

inline constexpr const char* KEY_COM_PORT = "com_port";
inline constexpr const char* KEY_ROOT = "root";
inline constexpr const char* KEY_PORT_LABEL = "port_label";
inline constexpr const char* KEY_FLASH_ENC_ARG = "flash_enc_arg";
inline constexpr const char* KEY_FLASHING_ADDRESS = "flashing_address";

// The flash encryption argument that makes image writes encrypt; the other value is empty text.
inline constexpr const char* ENCRYPT_ARGUMENT = "--encrypt";

class state_table {
  public:
    // Text under `key`, or nothing when the entry is absent (or holds no text).
    std::optional<QString> text(const QString& key) const;
    // Text under `key`, where an absent entry reads as empty.
    QString text_or_empty(const QString& key) const;
    // Records `value` under `key`, replacing what was there.
    void set_text(const QString& key, const QString& value);
    // Widget under `key`, or null when absent or already destroyed.
    QWidget* widget(const QString& key) const;
    // Records `widget` under `key`, replacing what was there.
    void set_widget(const QString& key, QWidget* widget);
    // Makes the entry under `key` absent.
    void erase(const QString& key);

  private:
    std::map<QString, state_value> entries_;
};
