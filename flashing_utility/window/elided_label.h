#pragma once

// A label whose text never sets the size of its window: what does not fit in its width ends in
// an ellipsis, on its last line, while text() keeps the whole text. A long port description or
// tool message therefore never widens the utility's fixed-size window.

#include <QLabel>

class elided_label : public QLabel {
  public:
    explicit elided_label(const QString& text, QWidget* parent = nullptr);

    // How many lines the text may take, wrapped at word boundaries; 1 keeps it on one line.
    void set_line_limit(int lines);
    int line_limit() const { return line_limit_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int line_height() const;

    int line_limit_ = 1;
};

// The lines of `text` as shown in `width` pixels with `font`: wrapped at word boundaries into at
// most `line_limit` lines, the last one elided when text remains.
QStringList elided_lines(const QString& text, const QFont& font, int width, int line_limit);
