#include "status_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "failure_line.h"
#include "status_report.h"

namespace bridge {

namespace {

constexpr int kWindowWidth = 180;
constexpr int kWindowHeight = 100;

const QString RUNNING_TEXT = QStringLiteral("Debugging Server has started");
// No wider than the usual text, which the window is made for; the line below says why.
const QString NOT_RUNNING_TEXT = QStringLiteral("Debugging Server not started");

// A server that could not start says so in place of the usual text, with the reason below it;
// otherwise the last failed request, if no request has succeeded since, stands there.
void show_report(const status_report& report, QLabel* label, failure_line* failure) {
    if (const auto& server_failure = report.server_failure()) {
        label->setText(NOT_RUNNING_TEXT);
        failure->show_failure(*server_failure);
        return;
    }
    label->setText(RUNNING_TEXT);
    failure->show_failure(report.last_failure());
}

// Puts the failure line under the label, in the room that the space below the label takes
// otherwise, so the button stays where it was; both then follow the bridge's status report.
void add_failure_line(QWidget* window, QVBoxLayout* layout, QLabel* label) {
    auto* failure = new failure_line(window);
    layout->addWidget(failure);
    auto* below_label = new QSpacerItem(0, 20, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addItem(below_label);
    const auto show_status = [label, failure, below_label, layout] {
        show_report(bridge_status(), label, failure);
        below_label->changeSize(0, failure->isVisible() ? 0 : 20, QSizePolicy::Minimum,
                                QSizePolicy::Fixed);
        layout->invalidate();
    };
    QObject::connect(&bridge_status(), &status_report::changed, window, show_status);
    show_status();
}

// The window manager's close box runs the same action as the "Close" button.
class status_widget : public QWidget {
  public:
    explicit status_widget(close_action on_close) : on_close_(on_close) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        on_close_();
    }

  private:
    close_action on_close_;
};

}  // namespace

QPoint status_window_position(QSize screen) {
    const double x = screen.width() / 2.0 - kWindowWidth / 2.0;
    const double y = screen.height() / 2.0 - kWindowHeight / 2.0;
    return {static_cast<int>(x), static_cast<int>(y)};
}

QWidget* build_status_window(close_action on_close) {
    auto* window = new status_widget(on_close);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    const QSize screen = QGuiApplication::primaryScreen() != nullptr
                             ? QGuiApplication::primaryScreen()->size()
                             : QSize(kWindowWidth, kWindowHeight);
    const QPoint position = status_window_position(screen);
    window->setWindowTitle("Velk Debugger");
    window->setGeometry(position.x(), position.y(), kWindowWidth, kWindowHeight);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window keeps its fixed size even where the label's font asks for a pixel more.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->setSpacing(0);
    auto* label = new QLabel(RUNNING_TEXT, window);
    layout->addSpacing(20);
    layout->addWidget(label, 0, Qt::AlignHCenter | Qt::AlignTop);
    add_failure_line(window, layout, label);
    auto* button = new QPushButton("Close", window);
    layout->addSpacing(10);
    layout->addWidget(button, 0, Qt::AlignHCenter | Qt::AlignTop);
    layout->addSpacing(10);
    layout->addStretch(1);
    QObject::connect(button, &QPushButton::clicked, [on_close] { on_close(); });
    return window;
}

}  // namespace bridge
