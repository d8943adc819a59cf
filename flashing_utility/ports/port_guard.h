#pragma once

// The port guard of the device actions and the port selection window that it opens.

#include <QString>
#include <functional>

#include "utils/state.h"

class QComboBox;
class QWidget;

// Port guard: runs `func` when a port is recorded in `state`; otherwise, when `state` has a main
// window recorded, opens a port selection window and waits until it is gone, with the main window
// live, then returns without running `func`: the user presses the button again. The guard belongs
// to a button of the window that owns `state`, so it never outlives the table.
std::function<void()> check_port(state_table& state, std::function<void()> func);

// Opens an independent "Select COM port" window for the main window whose table is `state`, and
// returns it. The window may outlive the main window.
QWidget* list_com_ports(state_table& state);

// The "Select" button of the port selection window `root`: records the device name of the chosen
// entry in `state`, shows the entry in the port label, closes `root` and says so. `state` is null
// once the main window that owned it has been destroyed: the choice then has nowhere to go.
void set_com_port(QWidget* root, QComboBox* dropdown, state_table* state);
