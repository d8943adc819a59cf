/*
 * Works out both folder paths from the program's folder, then creates them, and returns the paths
 * only when both exist.
 */
#include "utils/working_folders.h"

#include <QDir>
#include <QFileInfo>
#include <stdexcept>
#include <string>

namespace {

void create_folder(const QString& folder, const char* name) {
    // mkpath also succeeds for a folder that already exists.
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        throw std::runtime_error(
            std::string("Cannot create the ") + name + " folder \"" + folder.toStdString() +
            "\". Make sure that no file of that name stands in its place and "
            "that you may create folders there, then start the utility again.");
    }
}

}  // namespace

working_folders init_working_folders(const QString& program_folder) {
    // cleanPath resolves ".." in the text alone, without following links: "/opt/app/bin" gives
    // "/opt/app".
    const QDir parent(QDir::cleanPath(program_folder + QStringLiteral("/..")));
    const working_folders folders{
        .dependency_folder =
            QDir::toNativeSeparators(parent.filePath(QStringLiteral("dependencies"))),
        .data_folder = QDir::toNativeSeparators(parent.filePath(QStringLiteral("data"))),
    };
    create_folder(folders.dependency_folder, "dependencies");
    // A failure here leaves the first folder in place.
    create_folder(folders.data_folder, "data");
    return folders;
}
