#include "logs/log_file.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <filesystem>
#include <system_error>

log_file::log_file(const QString& path, qint64 limit)
    : file_(path), limit_(limit), next_rotation_(limit) {}

QString previous_log_path(const QString& path) {
    const QFileInfo info(path);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".previous.") +
                               info.suffix());
}

bool log_file::open() {
    return file_.open(QIODevice::WriteOnly | QIODevice::Append);
}

// One rename that replaces the previous file (QFile::rename would need it removed first): where it
// fails, both files stay as they were.
bool log_file::put_aside() {
    file_.close();
    std::error_code ec;
    std::filesystem::rename(QFileInfo(file_.fileName()).filesystemFilePath(),
                            QFileInfo(previous_log_path(file_.fileName())).filesystemFilePath(),
                            ec);
    return !ec;
}

bool log_file::due_for_rotation(qint64 needed) const {
    return file_.size() > 0 && file_.size() + needed > next_rotation_;
}

bool log_file::write_line(QByteArrayView line) {
    if (!file_.isOpen() && !open())
        return false;
    const qint64 needed = line.size() + 1;
    if (due_for_rotation(needed)) {
        // A quarter of the limit between attempts: each one closes and reopens the file (and on
        // Windows may wait for a virus scanner), while the file outgrows its bound only a little
        // before the next one.
        const qint64 size = file_.size();
        next_rotation_ = put_aside() ? limit_ : size + std::max<qint64>(limit_ / 4, 1);
        if (!open())
            return false;
    }
    const bool written = file_.write(line.data(), line.size()) == line.size() &&
                         file_.putChar('\n') && file_.flush();
    if (!written)
        file_.close();
    return written;
}
