#include "window/elided_label.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

elided_label::elided_label(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void elided_label::set_line_limit(int lines) {
    line_limit_ = std::max(1, lines);
    updateGeometry();
    update();
}

int elided_label::line_height() const {
    // Some fonts report a negative leading: a line must still hold a whole glyph.
    return std::max(fontMetrics().lineSpacing(), fontMetrics().height());
}

QSize elided_label::sizeHint() const {
    const QMargins margins = contentsMargins();
    // Rounded up, with a pixel to spare: a width rounded down would elide the text it measured.
    const auto width = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())));
    return {width + 1 + margins.left() + margins.right(), minimumSizeHint().height()};
}

QSize elided_label::minimumSizeHint() const {
    // As narrow as an ellipsis, so the window's width decides; as high as the lines allowed.
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right(),
            line_height() * line_limit_ + margins.top() + margins.bottom()};
}

void elided_label::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QStringList lines = elided_lines(text(), font(), area.width(), line_limit_);
    const int line_height = this->line_height();
    const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
    int top = area.top();
    if (alignment() & Qt::AlignVCenter) {
        top += (area.height() - line_height * static_cast<int>(lines.size())) / 2;
    }
    for (const QString& line : lines) {
        painter.drawText(QRect(area.left(), top, area.width(), line_height),
                         static_cast<int>(horizontal | Qt::AlignVCenter), line);
        top += line_height;
    }
}

QStringList elided_lines(const QString& text, const QFont& font, int width, int line_limit) {
    const QFontMetrics metrics(font);
    if (text.isEmpty() || width <= 0) {
        return {};
    }
    if (line_limit <= 1) {
        return {metrics.elidedText(text, Qt::ElideRight, width)};
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() + 1 == line_limit) {
            // The last line allowed takes the rest of the text, elided.
            lines << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}
