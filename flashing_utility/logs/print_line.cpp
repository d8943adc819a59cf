/*
 * Writes the text as UTF-8; std::endl does the flushing.
 */
#include "logs/print_line.h"

#include <iostream>

void print_line(const QString& line) {
    std::cout << line.toStdString() << std::endl;
}
