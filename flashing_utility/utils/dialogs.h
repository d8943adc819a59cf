#pragma once

// Everything in the utility that waits for the user goes through this seam: message boxes, the
// file picker and the waits for a window to go away. The default implementation uses the real
// Qt dialogs; tests install their own to read what the user would have been shown.

#include <QString>

class QWidget;

class dialog_seam {
  public:
    virtual ~dialog_seam() = default;

    // Modal information box; returns once the user has dismissed it.
    virtual void show_information(QWidget* parent, const QString& title, const QString& text);
    // Modal error box; returns once the user has dismissed it.
    virtual void show_error(QWidget* parent, const QString& title, const QString& text);
    // File-open dialog starting in `folder` with the one file type `filter`
    // (for instance "Binary Files (*.bin)"); returns the picked path, or empty text when
    // the user cancelled.
    virtual QString pick_file(QWidget* parent, const QString& folder, const QString& filter);
    // Returns once `window` has been closed or destroyed; events keep being handled meanwhile,
    // so other windows stay live and actions started from them run inside this wait.
    virtual void wait_until_gone(QWidget* window);
};

// The one file type that the utility's file pickers offer.
inline constexpr const char* BINARY_FILES_FILTER = "Binary Files (*.bin)";

// The seam in use.
dialog_seam& dialogs();
// Installs `seam` (not owned); null restores the real dialogs.
void set_dialogs(dialog_seam* seam);
