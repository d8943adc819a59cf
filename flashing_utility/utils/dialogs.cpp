#include "utils/dialogs.h"

#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

namespace {

dialog_seam real_dialogs;
dialog_seam* current = &real_dialogs;

// Ends the wait when the watched window is hidden for good (closed), not when it is merely
// minimised: a minimised window still counts as visible.
class hide_watcher : public QObject {
  public:
    hide_watcher(QWidget* window, QEventLoop* loop) : window_(window), loop_(loop) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Hide && !window_->isVisible()) {
            loop_->quit();
        }
        return false;
    }

  private:
    QWidget* window_;
    QEventLoop* loop_;
};

}  // namespace

void dialog_seam::show_information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void dialog_seam::show_error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

QString dialog_seam::pick_file(QWidget* parent, const QString& folder, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), folder, filter);
}

void dialog_seam::wait_until_gone(QWidget* window) {
    QPointer<QWidget> watched(window);
    // A window that is already closed would never report it again: waiting would never end.
    if (!watched || !watched->isVisible()) {
        return;
    }
    QEventLoop loop;
    hide_watcher watcher(window, &loop);
    window->installEventFilter(&watcher);
    QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
    if (watched) {
        watched->removeEventFilter(&watcher);
    }
}

dialog_seam& dialogs() {
    return *current;
}

void set_dialogs(dialog_seam* seam) {
    current = seam != nullptr ? seam : &real_dialogs;
}
