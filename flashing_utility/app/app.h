#pragma once

// The utility's entry and main window.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class QPushButton;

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

// Makes one button on `root` with caption `text`, look `style` and placement `styleAround`.
// Its `handler` runs through handle_press: a failing action leaves the window usable, and a press
// while a chip tool runs starts nothing.
QPushButton* add_button(QWidget* root, const QString& text, const button_options& style = {},
                        const placement_options& styleAround = {},
                        std::function<void()> handler = {});

// Builds the main window with its port label, six buttons and, under them, the progress bar and
// status line of a running chip tool, and records the window and the label in the state table;
// the window is not shown yet.
std::unique_ptr<QWidget> build_main_window();

// Builds and shows the main window and runs the event loop until the main window and every port
// selection window are closed.
void create_app();

// The program after QApplication exists: makes the working folders beside `program_folder`
// (reporting a failure on standard error), then runs the window with its log file in the data
// folder. Returns the exit status.
int utility_main(const QString& program_folder);
