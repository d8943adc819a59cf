#include "actions/signing_files.h"

#include <QDir>

#include "utils/working_folders.h"

QString signing_file() {
    return QDir::toNativeSeparators(
        QDir(DATA_FOLDER).filePath(QStringLiteral("secure_boot_signing_key.pem")));
}

QString public_digest() {
    return QDir::toNativeSeparators(QDir(DATA_FOLDER).filePath(QStringLiteral("digest.bin")));
}
