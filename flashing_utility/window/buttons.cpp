/*
 * Makes push buttons and stacks them in a window. add_button creates the button as a child of
 * `root`, styles it, puts it in a row of its own that carries the outer margins, and appends that
 * row to the window's single stacking layout, so the order of calls is the order on screen. A
 * press passes the caption and the handler to handle_press.
 */
#include "window/buttons.h"

#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "tool_runner/tool_runs.h"
#include "utils/action_errors.h"

namespace {

void apply_look(QPushButton* button, const button_options& style) {
    QStringList rules;
    if (!style.background.isEmpty()) {
        rules << QStringLiteral("background-color: %1;").arg(style.background);
    }
    if (!style.foreground.isEmpty()) {
        rules << QStringLiteral("color: %1;").arg(style.foreground);
    }
    if (!rules.isEmpty()) {
        // Without a border of its own the style would paint its bevelled button over the colour.
        rules << QStringLiteral("border: none; padding: 4px;");
        button->setStyleSheet(QStringLiteral("QPushButton { %1 }").arg(rules.join(' ')));
    }
    QFont font = button->font();
    if (!style.font_family.isEmpty()) {
        font.setFamily(style.font_family);
    }
    if (style.font_size > 0) {
        font.setPointSize(style.font_size);
    }
    if (style.bold) {
        font.setBold(true);
    }
    button->setFont(font);
    // `font` already carries the family, size and weight set above, so the measure fits the text
    // as drawn. It is only a lower bound: a filling button may be wider.
    if (style.width_chars > 0) {
        // A width in characters is measured with the digit zero of the button's font.
        button->setMinimumWidth(style.width_chars *
                                QFontMetrics(font).horizontalAdvance(QLatin1Char('0')));
    }
}

}  // namespace

QVBoxLayout* stacking_layout(QWidget* root) {
    // The cast gives null both without a layout and with one of another kind. A widget holds one
    // layout only, so `root` must come here with none or with a QVBoxLayout.
    if (auto* layout = qobject_cast<QVBoxLayout*>(root->layout())) {
        return layout;
    }
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Widgets stack from the top; the free space stays below them.
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

QPushButton* add_button(QWidget* root, const QString& text, const button_options& style,
                        const placement_options& styleAround, std::function<void()> handler) {
    auto* button = new QPushButton(text, root);
    apply_look(button, style);

    auto* place = new QHBoxLayout;
    place->setContentsMargins(styleAround.margin_left, styleAround.margin_top,
                              styleAround.margin_right, styleAround.margin_bottom);
    // Without an alignment the button stretches over the row; centred, it keeps its preferred
    // width.
    place->addWidget(button, 0, styleAround.fill_width ? Qt::Alignment() : Qt::AlignHCenter);
    stacking_layout(root)->addLayout(place);

    if (handler) {
        QObject::connect(button, &QPushButton::clicked, button,
                         [text, handler = std::move(handler)] {
                             // Announcing the action clears the panel's last failure. This comes
                             // before handle_press so that a failure from this press stays
                             // visible, and is skipped during a run, whose progress it would hide.
                             if (!tool_run_in_progress()) {
                                 emit tool_runs().action_started();
                             }
                             handle_press(text, handler);
                         });
    }
    return button;
}
