#pragma once

// The utility's log file: bounded lines on disk that a person can send with a bug report.

#include <QByteArrayView>
#include <QFile>
#include <QString>

// About a megabyte of lines before the file is put aside as the previous one.
inline constexpr qint64 LOG_FILE_LIMIT_BYTES = 1 << 20;

// A text file of whole lines, bounded in size: once the next line would take it past `limit`,
// the file becomes the previous file (replacing an older one) and a new file begins, so at most
// two files ever exist. Each line reaches the system as soon as it is written, so a crash loses
// at most the line being formed.
//
// When the file cannot be put aside (on Windows: the previous file open in a viewer, a virus
// scanner or a second utility holding one of them), no line is given up: the file grows past
// `limit`, and the move is tried again once it has grown by a further quarter of `limit`.
class log_file {
  public:
    explicit log_file(const QString& path, qint64 limit = LOG_FILE_LIMIT_BYTES);

    // Appends `line` and a line break. Returns false when the file cannot be written; each call
    // tries again, so a folder that becomes writable is used from then on.
    bool write_line(QByteArrayView line);

    QString path() const { return file_.fileName(); }

  private:
    bool open();
    bool put_aside();
    bool due_for_rotation(qint64 needed) const;

    QFile file_;
    qint64 limit_;
    qint64 next_rotation_;  // the size past which the file is put aside
};

// "flashing-utility.log" -> "flashing-utility.previous.log", in the same folder.
QString previous_log_path(const QString& path);
