/*
 * Appends lines to a file bounded in size: write_line opens it on demand and puts it aside under
 * the previous name before a line that would pass the limit.
 */
#include "log_file.h"

#include <QDir>
#include <QFileInfo>

log_file::log_file(const QString& path, qint64 limit) : file_(path), limit_(limit) {}

QString previous_log_path(const QString& path) {
    const QFileInfo info(path);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".previous.") +
                               info.suffix());
}

bool log_file::open() {
    return file_.open(QIODevice::WriteOnly | QIODevice::Append);
}

void log_file::put_aside() {
    file_.close();
    const QString previous = previous_log_path(file_.fileName());
    // QFile::rename does not overwrite, so the older previous file has to go first.
    QFile::remove(previous);
    if (!QFile::rename(file_.fileName(), previous)) {
        // Held open elsewhere (Windows refuses the rename then): starting the file afresh still
        // keeps the bound.
        file_.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file_.close();
    }
}

bool log_file::write_line(QByteArrayView line) {
    if (!file_.isOpen() && !open())
        return false;
    // One byte more for the line break. At a limit of 100, a file of 95 bytes still takes a line
    // of 4, but is put aside for one of 5.
    const qint64 needed = line.size() + 1;
    if (file_.size() > 0 && file_.size() + needed > limit_) {
        put_aside();
        if (!open())
            return false;
    }
    const bool written = file_.write(line.data(), line.size()) == line.size() &&
                         file_.putChar('\n') && file_.flush();
    if (!written)
        file_.close();
    return written;
}
