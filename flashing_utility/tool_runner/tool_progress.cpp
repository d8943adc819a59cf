#include "tool_runner/tool_progress.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

// A line longer than this is a tool gone astray, not a progress line; its rest is not kept.
constexpr qsizetype LONGEST_LINE = 4096;

bool is_separator(char c) {
    return c == '\n' || c == '\r';
}

}  // namespace

std::optional<int> progress_percent(const QString& line) {
    static const QRegularExpression forms(QStringLiteral(
        // "Writing at 0x00010000... (10 %)"
        R"(Writing at 0x[0-9A-Fa-f]+\.\.\.\s*\(\s*(\d{1,3})\s*%\s*\))"
        // "Writing at 0x00010000 [====>   ]  45.2% 12345/65536 bytes..."
        R"(|Writing at 0x[0-9A-Fa-f]+\s*\[[^\]]*\]\s*(\d{1,3}(?:\.\d+)?)\s*%)"));
    const QRegularExpressionMatch match = forms.match(line);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const double value = match.captured(match.hasCaptured(1) ? 1 : 2).toDouble();
    if (value > 100) {
        return std::nullopt;
    }
    // Dropping the fraction never shows a full bar before the tool is done.
    const int percent = static_cast<int>(value);
    return percent;
}

QString displayed_line(QByteArrayView line) {
    static const QRegularExpression terminal_codes(QStringLiteral(
        // escape sequences that set colours or move the cursor, then any other control character
        R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b|[\x00-\x08\x0b-\x1f\x7f])"));
    QString text = QString::fromLocal8Bit(line);
    text.remove(terminal_codes);
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return text.trimmed();
}

std::vector<progress_report> tool_output_progress::feed(output_channel channel,
                                                        QByteArrayView chunk) {
    std::vector<progress_report> changes;
    QByteArray& pending = pending_[static_cast<size_t>(channel)];
    qsizetype start = 0;
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        if (!is_separator(chunk[i])) {
            continue;
        }
        pending.append(chunk.sliced(start, std::min(i - start, LONGEST_LINE - pending.size())));
        take_line(pending, changes);
        pending.clear();
        start = i + 1;
    }
    const qsizetype rest = chunk.size() - start;
    pending.append(
        chunk.sliced(start, std::clamp<qsizetype>(LONGEST_LINE - pending.size(), 0, rest)));
    if (!pending.isEmpty()) {
        take_line(pending, changes);
    }
    return changes;
}

void tool_output_progress::take_line(QByteArrayView line, std::vector<progress_report>& changes) {
    QString text = displayed_line(line);
    if (text.isEmpty()) {
        return;
    }
    progress_report next = report_;
    if (const auto percent = progress_percent(text)) {
        next.percent = percent;
    }
    next.status = std::move(text);
    if (next != report_) {
        report_ = next;
        changes.push_back(std::move(next));
    }
}
