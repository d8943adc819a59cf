/*
 * Holds the process-wide state of tool runs: a count, an event filter on the application and the
 * monitor that sends the notices. A run_scope raises the count and installs the filter before it
 * emits run_started, and undoes both before run_ended, so a directly connected slot already sees
 * the new state. The count has no locking, so scopes belong on one thread.
 */
#include "tool_runner/tool_runs.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>

namespace {

int runs_in_progress = 0;

// Drops the user's input to every window of the utility, and the window system's requests to
// close one, while a tool runs.
class input_blocker : public QObject {
  protected:
    // Returning true ends an event's delivery, returning false lets it go on to its receiver.
    // Types not listed, such as paint and timer events, pass.
    bool eventFilter(QObject* receiver, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::InputMethod:
            case QEvent::ContextMenu:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TabletPress:
            case QEvent::TabletRelease:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                return true;
            case QEvent::Close:
                // Asked of the window handle, whoever asks; refused, so the run's action still
                // has its windows when the tool has ended.
                if (receiver->isWindowType()) {
                    // A close event starts out accepted, so swallowing it alone would read as
                    // consent to close.
                    event->ignore();
                    return true;
                }
                return false;
            default:
                return false;
        }
    }
};

}  // namespace

bool tool_run_in_progress() {
    return runs_in_progress > 0;
}

tool_run_monitor& tool_runs() {
    static auto* const monitor = new tool_run_monitor;
    return *monitor;
}

run_scope::run_scope() : blocker_(std::make_unique<input_blocker>()) {
    ++runs_in_progress;
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->installEventFilter(blocker_.get());
    }
    // Override cursors need a QGuiApplication; cursor_set_ remembers whether one was pushed, so
    // the destructor restores exactly that one from Qt's cursor stack.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
        cursor_set_ = true;
    }
    emit tool_runs().run_started();
}

run_scope::~run_scope() {
    if (cursor_set_) {
        QGuiApplication::restoreOverrideCursor();
    }
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->removeEventFilter(blocker_.get());
    }
    --runs_in_progress;
    emit tool_runs().run_ended();
}
