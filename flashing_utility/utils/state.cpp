/*
 * Reads and writes go through one map of variants, so a key holds either a text or a widget, and a
 * write replaces either kind.
 */
#include "utils/state.h"

std::optional<QString> state_table::text(const QString& key) const {
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    // Null when the entry holds a widget: the wrong kind reads as absent instead of throwing.
    if (const auto* text = std::get_if<QString>(&found->second)) {
        return *text;
    }
    return std::nullopt;
}

QString state_table::text_or_empty(const QString& key) const {
    return text(key).value_or(QString());
}

void state_table::set_text(const QString& key, const QString& value) {
    entries_[key] = value;
}

QWidget* state_table::widget(const QString& key) const {
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return nullptr;
    }
    // The entry outlives its widget; data() then gives null.
    if (const auto* widget = std::get_if<QPointer<QWidget>>(&found->second)) {
        return widget->data();
    }
    return nullptr;
}

void state_table::set_widget(const QString& key, QWidget* widget) {
    entries_[key] = QPointer<QWidget>(widget);
}

void state_table::erase(const QString& key) {
    entries_.erase(key);
}
