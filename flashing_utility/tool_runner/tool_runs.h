#pragma once

// What the windows learn about tool runs: whether one is in progress, and its notices as it
// happens. While a run lasts, the utility's windows take no input.

#include <QObject>
#include <QString>
#include <memory>

#include "tool_runner/tool_progress.h"

// True from the start of a tool run until its end.
bool tool_run_in_progress();

// Tells the windows about the tool runs as they happen.
class tool_run_monitor : public QObject {
    Q_OBJECT
  signals:
    void run_started();
    // After each line of the tool's output that changed what is shown.
    void progress_changed(const progress_report& report);
    void run_ended();
    // After an action that failed, from the boundary of its event handler: one or two sentences
    // for the window (for a tool run, its tool_error's summary).
    void run_failed(const QString& summary);
    // A button of the main window started an action: an earlier failure is no longer news.
    void action_started();
};
// The one monitor of the process; never destroyed, as windows may still be connected to it while
// the program ends.
tool_run_monitor& tool_runs();

// One tool run from its start to its end: while it lives, a run is in progress, every input of
// the user to the utility's windows is dropped (mouse, keys, wheel, touch) and so is the window
// system's request to close one of them, the cursor shows that the utility is busy, and the
// monitor has told run_started; its end tells run_ended. Paint, resize, move and timer events
// pass, so the windows stay live.
class run_scope {
  public:
    run_scope();
    ~run_scope();
    run_scope(const run_scope&) = delete;
    run_scope& operator=(const run_scope&) = delete;

  private:
    std::unique_ptr<QObject> blocker_;
    bool cursor_set_ = false;
};
