#pragma once

// The utility's main window and the state table that its actions share.

#include <QWidget>

#include "utils/state.h"
#include "utils/working_folders.h"

class main_window : public QWidget {
    Q_OBJECT
  public:
    // Builds the window with its port label, six buttons and, under them, the progress bar and
    // status line of a running chip tool, and records the window and the label in its state
    // table; the window is not shown yet. Its actions work in `folders`.
    explicit main_window(const working_folders& folders);

    // The table that the window's actions share; it lives as long as the window.
    state_table& get_state() { return state_variables; }

  private:
    // The label at the top that shows the chosen port.
    QWidget* add_port_label();
    // The six buttons, each running its action on this window's state table.
    void add_action_buttons();

    const working_folders folders_;  // where the window's actions work
    state_table state_variables;
};
