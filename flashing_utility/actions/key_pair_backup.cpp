#include "actions/key_pair_backup.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// The name beside `path` that keeps it under `suffix`.
QString kept_name(const QString& path, const QString& suffix) {
    return path + QLatin1Char('.') + suffix + QStringLiteral(".bak");
}

// True when a file, or a link even to nothing, has `name`.
bool name_taken(const QString& name) {
    return QFileInfo::exists(name) || QFileInfo(name).isSymLink();
}

// The suffix under which `paths` are kept: the time of the move, and a count when a name of that
// time is taken already for any of them (two generations within one second). One suffix for all,
// so that files set aside together can be matched.
QString free_suffix(const QStringList& paths) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString suffix = stamp;
    const auto taken = [&](const QString& path) { return name_taken(kept_name(path, suffix)); };
    for (int count = 2; std::any_of(paths.begin(), paths.end(), taken); ++count) {
        suffix = stamp + QLatin1Char('-') + QString::number(count);
    }
    return suffix;
}

// Moves an existing file at `path` aside to `kept` instead of deleting it: a signing key that
// boards may already trust cannot be made again, and a failed generation must not cost it.
// Returns `kept`, nothing when there was no file; throws a message naming the file.
std::optional<QString> move_aside_if_present(const QString& path, const QString& kept,
                                             const char* what) {
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        return std::nullopt;
    }
    QFile file(path);
    if (!file.rename(kept)) {
        throw std::runtime_error(std::string("The old ") + what + " \"" + path.toStdString() +
                                 "\" could not be moved aside to \"" + kept.toStdString() + "\" (" +
                                 file.errorString().toStdString() + ").");
    }
    return kept;
}

}  // namespace

void move_key_pair_aside(const QString& key, const QString& digest) {
    const char* advice =
        " Close any program that holds it, or move it away yourself, then generate the key pair "
        "again.";
    const QString suffix = free_suffix({key, digest});
    const std::optional<QString> key_kept = [&] {
        try {
            return move_aside_if_present(key, kept_name(key, suffix), "signing key");
        } catch (const std::runtime_error& failure) {
            throw std::runtime_error(failure.what() + std::string(advice));
        }
    }();
    try {
        move_aside_if_present(digest, kept_name(digest, suffix), "key digest");
    } catch (const std::runtime_error& failure) {
        std::string message = failure.what();
        if (!key_kept) {
            throw std::runtime_error(message + advice);
        }
        if (QFile::rename(*key_kept, key)) {
            throw std::runtime_error(message + " The signing key \"" + key.toStdString() +
                                     "\" stays in place." + advice);
        }
        throw std::runtime_error(message + " The signing key, already moved to \"" +
                                 key_kept->toStdString() +
                                 "\", could not be put back: rename it to \"" + key.toStdString() +
                                 "\" yourself." + advice);
    }
}
