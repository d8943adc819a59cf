/*
 * Shows the state of chip tool runs in a strip that is a child of the window but not in its
 * layout. Signals of the shared tool_runs() monitor drive it: a start shows an empty strip,
 * progress fills the bar and status line, an end hides it, and a failure replaces the bar with a
 * red sentence that stays until the next action or run starts. Being outside the layout, the panel
 * must position itself, on showing and whenever the window is resized.
 */
#include "window/tool_run_panel.h"

#include <QEvent>
#include <QPalette>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

#include "tool_runner/tool_runs.h"
#include "window/elided_label.h"

namespace {

// A thin bar: the room under the six buttons is small with some fonts.
constexpr int BAR_HEIGHT = 12;
// A failure's sentence may need two lines; the bar is hidden then.
constexpr int FAILURE_LINES = 2;
const QColor FAILURE_COLOUR(0xa9, 0x1b, 0x0d);

class tool_run_panel : public QWidget {
  public:
    explicit tool_run_panel(QWidget* root) : QWidget(root), root_(root) {
        setObjectName(QStringLiteral("tool_run_panel"));
        auto* layout = new QVBoxLayout(this);
        // In line with the buttons, just above the window's lower edge.
        layout->setContentsMargins(20, 0, 20, 2);
        layout->setSpacing(2);
        bar_ = new QProgressBar(this);
        bar_->setTextVisible(false);
        bar_->setFixedHeight(BAR_HEIGHT);
        layout->addWidget(bar_);
        status_ = new elided_label(QString(), this);
        status_->setObjectName(QStringLiteral("tool_status"));
        // The width of the text is ignored, so the label takes what the panel has; its height
        // follows the line limit.
        status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        layout->addWidget(status_);
        // Read before clear(), which puts this colour back on the label.
        normal_text_ = status_->palette().color(QPalette::WindowText);
        clear();
        root->installEventFilter(this);
        connect_to_runs();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == root_ && event->type() == QEvent::Resize) {
            place();
        }
        // The event is only observed; returning true would keep the resize from the window.
        return false;
    }

  private:
    void connect_to_runs() {
        tool_run_monitor* runs = &tool_runs();
        connect(runs, &tool_run_monitor::run_started, this, [this] {
            clear();
            show_panel();
        });
        connect(runs, &tool_run_monitor::progress_changed, this,
                [this](const progress_report& report) {
                    // A report without a percentage sets the empty range 0 to 0, which Qt shows as
                    // a busy bar. The next one with a percentage restores 0 to 100.
                    if (report.percent) {
                        bar_->setRange(0, 100);
                        bar_->setValue(*report.percent);
                    } else {
                        bar_->setRange(0, 0);
                    }
                    status_->setText(report.status);
                });
        // The last signal decides what is seen: a run_ended arriving after run_failed would hide
        // the failure.
        connect(runs, &tool_run_monitor::run_ended, this, &tool_run_panel::clear);
        connect(runs, &tool_run_monitor::run_failed, this, &tool_run_panel::show_failure);
        connect(runs, &tool_run_monitor::action_started, this, &tool_run_panel::clear);
    }

    // Returns to the hidden starting state and undoes all that show_failure changes: the hidden
    // bar, the two lines, the tooltip and the colour.
    void clear() {
        // Without a percentage the bar runs back and forth: the length of the run is unknown.
        bar_->setRange(0, 0);
        bar_->reset();
        bar_->setVisible(true);
        status_->clear();
        status_->setToolTip(QString());
        status_->set_line_limit(1);
        set_status_colour(normal_text_);
        setVisible(false);
    }

    void show_failure(const QString& summary) {
        bar_->setVisible(false);
        status_->set_line_limit(FAILURE_LINES);
        status_->setText(summary);
        // Two lines may still cut the sentence short; the tooltip holds all of it.
        status_->setToolTip(summary);
        set_status_colour(FAILURE_COLOUR);
        show_panel();
    }

    void show_panel() {
        setVisible(true);
        place();
        raise();
    }

    void place() {
        if (layout() != nullptr) {
            // Hiding the bar or changing the line limit only schedules a new layout. Activating it
            // now makes the size hint below count the present content.
            layout()->activate();
        }
        const int height = sizeHint().height();
        // With a text line of 16 pixels, progress needs 12 + 2 + 16 + 2 = 32 pixels, so in a
        // window 320 high the panel starts at 288. A failure needs 2 * 16 + 2 = 34 and starts at
        // 286.
        setGeometry(0, root_->height() - height, root_->width(), height);
    }

    void set_status_colour(const QColor& colour) {
        QPalette palette = status_->palette();
        palette.setColor(QPalette::WindowText, colour);
        status_->setPalette(palette);
    }

    QWidget* root_;
    QProgressBar* bar_ = nullptr;
    elided_label* status_ = nullptr;
    QColor normal_text_;
};

}  // namespace

void add_tool_run_panel(QWidget* root) {
    // The panel belongs to `root` as its Qt parent and is deleted with it, so no pointer is kept.
    new tool_run_panel(root);
}
