#pragma once

// The buttons of the utility's windows: their look, their place in a window that stacks its
// widgets from the top, and the handling of a press.

#include <QString>
#include <functional>

class QPushButton;
class QVBoxLayout;
class QWidget;

// A button's own look. Empty or zero members leave the toolkit's default.
struct button_options {
    int width_chars = 0;
    QString background;
    QString foreground;
    QString font_family;
    int font_size = 0;
    bool bold = false;
};

// How a button is placed: stacked below the previous widget with these outer margins.
struct placement_options {
    int margin_left = 0;
    int margin_right = 0;
    int margin_top = 0;
    int margin_bottom = 0;
    bool fill_width = false;
};

// The layout of `root` that stacks its widgets from the top without margins or spacing, leaving
// the free space below them; made on first use.
QVBoxLayout* stacking_layout(QWidget* root);

// Makes one button on `root` with caption `text`, look `style` and placement `styleAround`.
// Its `handler` runs through handle_press: a failing action leaves the window usable, and a press
// while a chip tool runs starts nothing.
QPushButton* add_button(QWidget* root, const QString& text, const button_options& style = {},
                        const placement_options& styleAround = {},
                        std::function<void()> handler = {});
