// Stands in for esptool, espefuse and espsecure in the Windows run (one program under each
// name): appends its name and arguments, one per line, to chip-tool-record.txt in its working
// folder and succeeds; espefuse's "summary" prints the file named by STAND_IN_EFUSE_SUMMARY.

#include <fstream>
#include <iostream>
#include <sstream>

#include "stand_in_support.h"

int main() {
    const auto arguments = wide_arguments();
    std::string entry = "run:";
    for (const auto& argument : arguments)
        entry += "\n  " + to_utf8(argument);
    append_line(L"chip-tool-record.txt", entry);
    for (const auto& argument : arguments) {
        if (argument != L"summary")
            continue;
        if (const wchar_t* summary = _wgetenv(L"STAND_IN_EFUSE_SUMMARY")) {
            std::ifstream file(summary, std::ios::binary);
            std::cout << file.rdbuf();
        }
    }
    return 0;
}
