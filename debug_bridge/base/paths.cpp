/*
 * Finds the program folder by trying the override first, then Qt's application folder, then the
 * system's own record of the running executable, and last the current directory. The dependencies
 * and debug folders are derived from it on each call, so set_program_folder moves them too.
 */
#include "paths.h"

#include <mutex>

#include <QCoreApplication>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace bridge {

namespace {
std::mutex folder_mutex;
std::filesystem::path folder_override;
}  // namespace

std::filesystem::path program_folder() {
    {
        // Held for the override alone; the lookups below run without the lock.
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
#elif defined(_WIN32)
    std::wstring exe(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    // A result as long as the buffer means the path was cut off.
    if (length > 0 && length < exe.size())
        return std::filesystem::path(exe.substr(0, length)).parent_path();
#endif
    return std::filesystem::current_path();
}

void set_program_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(folder_mutex);
    folder_override = folder;
}

std::filesystem::path dependencies_folder() {
    return program_folder() / "dependencies";
}

std::filesystem::path debug_folder() {
    return program_folder() / "debug";
}

}  // namespace bridge
