#pragma once

// The status window's note of what went wrong, in at most two lines.

#include <QLabel>
#include <QStringList>

namespace bridge {

// The status window's note of what went wrong: at most FAILURE_LINE_LIMIT lines in the label's
// width, wrapped at word boundaries, the last one ending in an ellipsis when text remains. The
// window keeps its size whatever the text; text() and the tooltip hold the whole of it.
class failure_line : public QLabel {
    Q_OBJECT

  public:
    explicit failure_line(QWidget* parent = nullptr);

    // Shows `text`, or nothing when it is empty.
    void show_failure(const QString& text);

    // The lines as painted.
    QStringList shown_lines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

inline constexpr int FAILURE_LINE_LIMIT = 2;

// `text` laid out in `width` pixels with `font`: at most `line_limit` lines, the last elided.
QStringList elided_lines(const QString& text, const QFont& font, int width, int line_limit);

}  // namespace bridge
