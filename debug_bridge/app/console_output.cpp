#include "console_output.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace bridge {

#ifdef _WIN32
namespace {

UINT previous_code_page = 0;

}  // namespace

void restore_standard_output() {
    if (previous_code_page != 0)
        SetConsoleOutputCP(previous_code_page);
}

void prepare_standard_output() {
    // The Windows C runtime has no line buffering (_IOLBF means full buffering there, and a
    // size below 2 is an invalid parameter): unbuffered is what gets each line out at once.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Every text the bridge writes is UTF-8. The console keeps the code page after the bridge
    // ends, so the previous one is put back then.
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) && GetConsoleOutputCP() != CP_UTF8) {
        previous_code_page = GetConsoleOutputCP();
        if (SetConsoleOutputCP(CP_UTF8))
            std::atexit(restore_standard_output);
        else
            previous_code_page = 0;
    }
}
#else
void prepare_standard_output() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void restore_standard_output() {}
#endif

}  // namespace bridge
