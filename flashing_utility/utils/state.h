#pragma once

// The state table: the one piece of data that the utility's actions share. It lives in memory
// for the whole process and starts empty; any entry may be absent.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <variant>

// Texts (port, flash encryption argument, address) and the two widgets of the main window.
// Widgets are held through QPointer so that a destroyed window reads as absent, never dangling.
using state_value = std::variant<QString, QPointer<QWidget>>;
using state_table = std::map<QString, state_value>;

inline constexpr const char* KEY_COM_PORT = "com_port";
inline constexpr const char* KEY_ROOT = "root";
inline constexpr const char* KEY_PORT_LABEL = "port_label";
inline constexpr const char* KEY_FLASH_ENC_ARG = "flash_enc_arg";
inline constexpr const char* KEY_FLASHING_ADDRESS = "flashing_address";

extern state_table state_variables;

// Returns the one table of the process; every module reads and writes it directly.
state_table& get_state();

// Text under `key`, or nothing when the entry is absent (or holds no text).
std::optional<QString> state_text(const QString& key);
// Text under `key`, where an absent entry reads as empty.
QString state_text_or_empty(const QString& key);
void set_state_text(const QString& key, const QString& value);
// Widget under `key`, or null when absent or already destroyed.
QWidget* state_widget(const QString& key);
void set_state_widget(const QString& key, QWidget* widget);
