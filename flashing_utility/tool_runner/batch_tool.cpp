/*
 * Recognises cmd.exe programs by their extension alone, in any letter case, and finds the first
 * argument character that would be interpreted.
 */
#include "tool_runner/batch_tool.h"

bool is_batch_program(const QString& program) {
    return program.endsWith(QLatin1String(".bat"), Qt::CaseInsensitive) ||
           program.endsWith(QLatin1String(".cmd"), Qt::CaseInsensitive);
}

std::optional<batch_hazard> find_batch_hazard(const QStringList& arguments) {
    // Line breaks belong here too, since cmd.exe ends a command at one.
    static const QString interpreted = QStringLiteral("%!^&|<>\"\r\n");
    for (const QString& argument : arguments) {
        for (const QChar character : argument) {
            if (interpreted.contains(character))
                return batch_hazard{argument, character};
        }
    }
    return std::nullopt;
}
