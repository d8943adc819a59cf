/*
 * Hands the log path to the shared log stack, together with the note for a failed write, which
 * names the path.
 */
#include "logs/output_log.h"

#include <QDir>
#include <QFileInfo>

void start_output_log(const QString& path) {
    log_stack::start_output_log(
        QFileInfo(path).filesystemFilePath(),
        "flashing-utility: cannot write the log file \"" +
            QDir::toNativeSeparators(path).toStdString() +
            "\"; the utility goes on without it. Make sure that the data folder may be written "
            "to keep a log.");
}
