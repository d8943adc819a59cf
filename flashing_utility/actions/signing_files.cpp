/*
 * Joins fixed file names to the data folder and gives native separators; whether the files exist
 * is not checked.
 */
#include "actions/signing_files.h"

#include <QDir>

QString signing_file(const QString& data_folder) {
    return QDir::toNativeSeparators(
        QDir(data_folder).filePath(QStringLiteral("secure_boot_signing_key.pem")));
}

QString public_digest(const QString& data_folder) {
    return QDir::toNativeSeparators(QDir(data_folder).filePath(QStringLiteral("digest.bin")));
}
