#include "utils/working_folders.h"

#include <QDir>
#include <QFileInfo>
#include <stdexcept>
#include <string>

QString DEPENDENCY_FOLDER;
QString DATA_FOLDER;

namespace {

void create_folder(const QString& folder, const char* name) {
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        throw std::runtime_error(
            std::string("Cannot create the ") + name + " folder \"" + folder.toStdString() +
            "\". Make sure that no file of that name stands in its place and "
            "that you may create folders there, then start the utility again.");
    }
}

}  // namespace

void init_working_folders(const QString& program_folder) {
    const QDir parent(QDir::cleanPath(program_folder + QStringLiteral("/..")));
    DEPENDENCY_FOLDER = QDir::toNativeSeparators(parent.filePath(QStringLiteral("dependencies")));
    DATA_FOLDER = QDir::toNativeSeparators(parent.filePath(QStringLiteral("data")));
    create_folder(DEPENDENCY_FOLDER, "dependencies");
    create_folder(DATA_FOLDER, "data");
}
