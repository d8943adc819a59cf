#pragma once

// The strip at the bottom of the main window that shows a running chip tool's progress, and after
// a failed run what went wrong, until the next action starts. It lies over the window's lower
// edge instead of taking part in its layout, so that it never changes the window's size,
// whatever the font.

class QWidget;

// Adds the panel to `root`, hidden until a tool run starts.
void add_tool_run_panel(QWidget* root);
