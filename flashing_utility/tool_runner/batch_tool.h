#pragma once

// Windows runs a .bat or .cmd program through cmd.exe, which reads the command line once more:
// there % ! ^ & | < > and " in an argument (an image path, say) are commands, not text. Such a
// tool runs only with arguments free of those characters.

#include <QString>
#include <QStringList>
#include <optional>

// True for a program that Windows would run through cmd.exe.
bool is_batch_program(const QString& program);

// The first character of `arguments` that cmd.exe would interpret, with the argument holding it.
struct batch_hazard {
    QString argument;
    QChar character;
};
std::optional<batch_hazard> find_batch_hazard(const QStringList& arguments);
