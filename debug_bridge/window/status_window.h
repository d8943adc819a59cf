#pragma once

// The bridge's status window, "Velk Debugger": a line that says whether the server runs, the
// note of the last failure under it, and a Close button. What closing does is start-up's business:
// the window is handed that action and knows nothing else of the program.

#include <QPoint>
#include <QSize>
#include <QWidget>

namespace bridge {

// What the Close button, the window manager's close box and the start-up's own routes run.
using close_action = void (*)();

// Builds the status window, hidden, placed in the middle of the primary screen; it follows the
// bridge's status report from then on. `on_close` runs for the Close button and the close box;
// the window itself stays open until that action hides it.
QWidget* build_status_window(close_action on_close);

// Where the status window goes on a screen of the given size: centred, truncated to pixels.
QPoint status_window_position(QSize screen);

}  // namespace bridge
