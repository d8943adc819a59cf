/*
 * Works out the program folder and, from it, the two folders below it. An override comes first,
 * then Qt's application folder once an application object exists, then on Linux the executable's
 * folder, and last the current directory.
 */
#include "paths.h"

#include <mutex>

#include <QCoreApplication>

namespace bridge {

namespace {
std::mutex folder_mutex;
std::filesystem::path folder_override;
}  // namespace

std::filesystem::path program_folder() {
    {
        std::lock_guard lock(folder_mutex);
        if (!folder_override.empty())
            return folder_override;
    }
    if (QCoreApplication::instance() != nullptr) {
        return std::filesystem::path(QCoreApplication::applicationDirPath().toStdU16String());
    }
#ifdef __linux__
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return exe.parent_path();
#endif
    return std::filesystem::current_path();
}

void set_program_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(folder_mutex);
    // An empty folder lifts the override, since program_folder skips an empty one.
    folder_override = folder;
}

std::filesystem::path dependencies_folder() {
    return program_folder() / "dependencies";
}

std::filesystem::path debug_folder() {
    return program_folder() / "debug";
}

}  // namespace bridge
