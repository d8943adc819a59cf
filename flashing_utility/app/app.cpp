#include "app/app.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>
#include <iostream>

#include "logs/output_log.h"
#include "tool_runner/tool_runner.h"
#include "utils/state.h"
#include "utils/utils.h"
#include "window/elided_label.h"
#include "window/tool_run_panel.h"

namespace {

QVBoxLayout* stacking_layout(QWidget* root) {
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
    if (style.width_chars > 0) {
        // A width in characters is measured with the digit zero of the button's font.
        button->setMinimumWidth(style.width_chars *
                                QFontMetrics(font).horizontalAdvance(QLatin1Char('0')));
    }
}

}  // namespace

QPushButton* add_button(QWidget* root, const QString& text, const button_options& style,
                        const placement_options& styleAround, std::function<void()> handler) {
    auto* button = new QPushButton(text, root);
    apply_look(button, style);

    auto* place = new QHBoxLayout;
    place->setContentsMargins(styleAround.margin_left, styleAround.margin_top,
                              styleAround.margin_right, styleAround.margin_bottom);
    place->addWidget(button, 0, styleAround.fill_width ? Qt::Alignment() : Qt::AlignHCenter);
    stacking_layout(root)->addLayout(place);

    if (handler) {
        QObject::connect(button, &QPushButton::clicked, button,
                         [text, handler = std::move(handler)] {
                             if (!tool_run_in_progress()) {
                                 emit tool_runs().action_started();
                             }
                             handle_press(text, handler);
                         });
    }
    return button;
}

std::unique_ptr<QWidget> build_main_window() {
    const button_options button{
        .width_chars = 20,
        .background = QStringLiteral("#3498db"),
        .foreground = QStringLiteral("#ffffff"),
        .font_family = QStringLiteral("Arial"),
        .font_size = 10,
        .bold = true,
    };
    const placement_options button_around{
        .margin_left = 20,
        .margin_right = 20,
        .margin_top = 10,
        .margin_bottom = 10,
        .fill_width = true,
    };

    auto root = std::make_unique<QWidget>();
    root->setWindowTitle(QStringLiteral("Flashing Utility"));
    root->resize(260, 320);
    // The window keeps the size it is given: no font or label text makes it grow.
    stacking_layout(root.get())->setSizeConstraint(QLayout::SetNoConstraint);
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, QColor(QStringLiteral("#fff")));
    root->setPalette(palette);
    root->setAutoFillBackground(true);

    auto* port_label =
        new elided_label(QStringLiteral("PORT: ") + state_text_or_empty(KEY_COM_PORT), root.get());
    stacking_layout(root.get())->addWidget(port_label, 0, Qt::AlignHCenter);

    add_button(root.get(), QStringLiteral("Erase Flash"), button, button_around,
               check_port(erase_flash));
    add_button(root.get(), QStringLiteral("Enable Flash Encryption"), button, button_around,
               check_port(enable_flash_encryption));
    add_button(root.get(), QStringLiteral("Disable Flash Encryption"), button, button_around,
               check_port(disable_flash_encryption));
    add_button(root.get(), QStringLiteral("Generate Key Pair"), button, button_around,
               generate_key_pair);
    add_button(root.get(), QStringLiteral("Sign Binary File"), button, button_around, sign_binary);
    add_button(root.get(), QStringLiteral("Flash to Device"), button, button_around,
               check_port(flash_to_device));
    add_tool_run_panel(root.get());

    set_state_widget(KEY_ROOT, root.get());
    set_state_widget(KEY_PORT_LABEL, port_label);
    return root;
}

void create_app() {
    const std::unique_ptr<QWidget> root = build_main_window();
    root->show();
    // Qt ends the loop once the last independent window closes: the main window and every port
    // selection window, whichever goes last.
    QApplication::exec();
}

int utility_main(const QString& program_folder) {
    try {
        init_working_folders(program_folder);
    } catch (const std::exception& error) {
        std::cerr << "flashing-utility cannot start: " << error.what() << std::endl;
        return 1;
    }
    // In the data folder: the one folder of the utility's own that a person is shown.
    start_output_log(QDir(DATA_FOLDER).filePath(QString::fromLatin1(LOG_FILE_NAME)));
    create_app();
    stop_output_log();
    return 0;
}
