#pragma once

// The lines that the utility itself writes on standard output (and so into its log).

#include <QString>

// Writes `line` and a line break on standard output and flushes it, so that it comes before the
// output of a tool run that follows.
void print_line(const QString& line);
