#pragma once

// The utility's two working folders.

#include <QString>

// Both folders lie one level above the folder of the program, in the platform's native form; the
// utility fixes them once at start-up and hands them to what works in them.
struct working_folders {
    // "dependencies": the chip tools' folder, the first place where a tool is looked up and the
    // working directory of every tool run.
    QString dependency_folder;
    // "data": the signing key and its digest, and where the file pickers open.
    QString data_folder;
};

// The folders one level above `program_folder`, created with any missing parents; existing
// folders are left as they are. Throws std::runtime_error when one cannot be created.
working_folders init_working_folders(const QString& program_folder);
