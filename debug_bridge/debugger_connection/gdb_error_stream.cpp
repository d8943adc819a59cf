#include "gdb_error_stream.h"

#include <iostream>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QByteArrayView>
#include <QProcess>

#include "base/log_text.h"
#include "gdb_text.h"

namespace bridge::gdb_mi {

namespace {

// One line of GDB's error stream on ours, where the log stamps it: in UTF-8 and as one log line.
void pass_on_error_line(QByteArrayView line) {
    if (line.endsWith('\r'))
        line.chop(1);
    const std::string text = gdb_text::from_gdb(std::string_view(line.data(), line.size()));
    std::cerr << ("GDB (error stream): " + log_text(text) + "\n") << std::flush;
}

}  // namespace

// GDB's error stream is no part of the MI output, but it says why GDB (or the launcher that
// starts it) failed. QProcess gathers it while the controller waits for standard output (its
// blocking waits read both pipes, so GDB never stalls on a full one); here its whole lines go on,
// and once GDB has ended, what is left of a last line.
void pass_on_error_stream(QProcess& process) {
    process.setReadChannel(QProcess::StandardError);
    while (process.canReadLine()) {
        const QByteArray line = process.readLine();
        pass_on_error_line(QByteArrayView(line).chopped(1));
    }
    if (process.state() == QProcess::NotRunning && process.bytesAvailable() > 0)
        pass_on_error_line(process.readAll());
    process.setReadChannel(QProcess::StandardOutput);
}

}  // namespace bridge::gdb_mi
