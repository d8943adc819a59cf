/*
 * Paints a failure text in a label of fixed height, wrapped and cut off with an ellipsis.
 * show_failure stores the whole text, and each paint has elided_lines lay it out anew for the
 * current width, so a resized label needs no extra step.
 */
#include "failure_line.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace bridge {

namespace {

const QColor FAILURE_COLOUR(0xa9, 0x1b, 0x0d);

}  // namespace

failure_line::failure_line(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("failure_line"));
    // A smaller font: two lines must fit where the window has room for about one.
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    setFont(small);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, FAILURE_COLOUR);
    setPalette(colours);
    // Ignored keeps the text from asking for width; Fixed takes the height from sizeHint.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setVisible(false);
}

void failure_line::show_failure(const QString& text) {
    setText(text);
    setToolTip(text);
    setVisible(!text.isEmpty());
    update();
}

QStringList failure_line::shown_lines() const {
    return elided_lines(text(), font(), contentsRect().width(), FAILURE_LINE_LIMIT);
}

QSize failure_line::sizeHint() const {
    return minimumSizeHint();
}

QSize failure_line::minimumSizeHint() const {
    // The height depends on the line limit and not on the text: a font height of 12 gives 24 even
    // for one line.
    return {0, fontMetrics().height() * FAILURE_LINE_LIMIT};
}

void failure_line::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const int height = fontMetrics().height();
    int top = area.top();
    for (const QString& line : shown_lines()) {
        painter.drawText(QRect(area.left(), top, area.width(), height), Qt::AlignHCenter, line);
        top += height;
    }
}

QStringList elided_lines(const QString& text, const QFont& font, int width, int line_limit) {
    if (text.isEmpty() || width <= 0 || line_limit < 1)
        return {};
    const QFontMetrics metrics(font);
    // Line breaks in the text count as blanks: the lines here are the label's own.
    QString flat = text;
    // One character replaces one, so positions stay the same as in the text.
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font);
    QTextOption option;
    // A word wider than the line, such as a long path, is broken inside instead of running over
    // the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the line's length is read, and it decides where the next
        // line starts.
        line.setLineWidth(width);
        // With a limit of 2, the second line gets all the remaining text, not just its own part;
        // elidedText then adds the ellipsis only if that is too wide.
        if (lines.size() + 1 == line_limit) {
            lines << metrics.elidedText(flat.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

}  // namespace bridge
