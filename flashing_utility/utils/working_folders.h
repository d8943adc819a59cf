#pragma once

// The utility's two working folders.

#include <QString>

// Fixed once at start-up by init_working_folders: "dependencies" (the chip tools' folder and the
// working directory of every tool run) and "data" (signing key, digest; where pickers open).
extern QString DEPENDENCY_FOLDER;
extern QString DATA_FOLDER;

// Sets both folders one level above `program_folder` and creates them with any missing parents;
// existing folders are left as they are. Throws std::runtime_error when one cannot be created.
void init_working_folders(const QString& program_folder);
