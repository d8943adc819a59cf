#pragma once

// Reads what a running chip tool reports about its progress from its output as it arrives.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <array>
#include <optional>
#include <vector>

// What the window shows of a run: a percentage once the tool has printed one (until then the
// run's length is unknown), and the last non-empty line the tool printed.
struct progress_report {
    std::optional<int> percent;
    QString status;

    friend bool operator==(const progress_report&, const progress_report&) = default;
};

// The percentage (0 to 100, fractions dropped) of one output line of esptool's write, in either
// of its forms: "Writing at 0x00010000... (10 %)" or
// "Writing at 0x00010000 [====>   ]  45.2% 12345/65536 bytes...". Nothing for any other line.
std::optional<int> progress_percent(const QString& line);

// The line as a window shows it: terminal colour codes and other control characters removed,
// white space at both ends dropped.
QString displayed_line(QByteArrayView line);

enum class output_channel { standard_output, standard_error };

// Follows one run's output, each channel split into lines on line feeds and carriage returns
// (a tool rewrites its progress line with a carriage return). Output may be cut anywhere between
// two reads; the line still being written counts for the status, and for the percentage only
// when it already shows one, so that a cut never yields a wrong value. A percentage, once shown,
// stays until the next one: lines of other kinds only change the status.
class tool_output_progress {
  public:
    // Takes the next chunk of `channel` and returns the reports it led to, in order, one for each
    // line that changed what is shown.
    std::vector<progress_report> feed(output_channel channel, QByteArrayView chunk);
    const progress_report& report() const { return report_; }

  private:
    void take_line(QByteArrayView line, std::vector<progress_report>& changes);

    progress_report report_;
    std::array<QByteArray, 2> pending_;  // the unfinished line of each channel
};
