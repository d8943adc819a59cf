/*
 * Switches a Windows console to UTF-8 output and has an exit handler restore the earlier code
 * page; elsewhere it does nothing.
 */
#include "app/console_output.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>

namespace {

UINT previous_code_page = 0;

void restore_code_page() {
    SetConsoleOutputCP(previous_code_page);
}

}  // namespace

void prepare_console_output() {
    DWORD mode = 0;
    // GetConsoleMode fails for redirected output, which needs no code page.
    if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) || GetConsoleOutputCP() == CP_UTF8)
        return;
    previous_code_page = GetConsoleOutputCP();
    if (SetConsoleOutputCP(CP_UTF8))
        std::atexit(restore_code_page);
}
#else
void prepare_console_output() {}
#endif
