#include "utils/state.h"

state_table state_variables;

state_table& get_state() {
    return state_variables;
}

std::optional<QString> state_text(const QString& key) {
    const auto found = state_variables.find(key);
    if (found == state_variables.end()) {
        return std::nullopt;
    }
    if (const auto* text = std::get_if<QString>(&found->second)) {
        return *text;
    }
    return std::nullopt;
}

QString state_text_or_empty(const QString& key) {
    return state_text(key).value_or(QString());
}

void set_state_text(const QString& key, const QString& value) {
    state_variables[key] = value;
}

QWidget* state_widget(const QString& key) {
    const auto found = state_variables.find(key);
    if (found == state_variables.end()) {
        return nullptr;
    }
    if (const auto* widget = std::get_if<QPointer<QWidget>>(&found->second)) {
        return widget->data();
    }
    return nullptr;
}

void set_state_widget(const QString& key, QWidget* widget) {
    state_variables[key] = QPointer<QWidget>(widget);
}
