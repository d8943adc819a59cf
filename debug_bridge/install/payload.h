#pragma once

// Installing the payload archive (GDB, OpenOCD) into the dependencies folder.

#include <filesystem>
#include <stdexcept>

namespace bridge {

// Folder where the payload archive dependencies.zip is looked up. A self-unpacking package would
// name the folder it unpacks its data into; this build ships no such package on any platform, so
// it is always the program folder.
std::filesystem::path payload_archive_folder();

// Asked between members and between chunks of a member; true stops the installation.
using install_stop_check = bool (*)();

// An installation stopped on request: its temporary folder is gone, nothing was installed.
struct installation_interrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Installs dependencies.zip from payload_archive_folder() into deps_folder when deps_folder does
// not exist yet.
void download_dependencies(const std::filesystem::path& deps_folder,
                           install_stop_check stop = nullptr);

// The same with the archive named explicitly.
//
// First removes the temporary folders that a killed installation left beside deps_folder (named
// like it plus ".partial-" and eight hexadecimal digits, and no other), leaving alone those that
// a running installation holds.
//
// Anything already at deps_folder (a folder, even an empty one, or a file) means the installation
// is done: the archive is not opened, so a missing archive is then no error. Otherwise the archive
// is unpacked into a temporary folder beside deps_folder, which becomes deps_folder only once
// every member has been written; on any failure the temporary folder is removed, nothing is left
// at deps_folder and the next start installs again.
//
// Throws installation_interrupted when `stop` asks for it, and std::runtime_error naming the
// archive, the member and what to do when the archive is missing, is no ZIP file, is damaged or
// empty, holds a member that would land outside deps_folder, or a member cannot be written.
void download_dependencies(const std::filesystem::path& deps_folder,
                           const std::filesystem::path& archive, install_stop_check stop = nullptr);

}  // namespace bridge
