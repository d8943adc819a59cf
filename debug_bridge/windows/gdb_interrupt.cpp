// gdb-interrupt PID: sends a console Ctrl-C to the console of process PID (GDB's hidden console),
// as a user's Ctrl-C in GDB's window would. The bridge starts it without a console: a process
// can be attached to one console only, and the bridge keeps its own. Exit status 0 when the
// event was sent; the bridge treats anything else as an interrupt that failed.

#include <windows.h>

#include <cstdlib>

namespace {

enum exit_status : int { SENT = 0, USAGE = 2, NO_CONSOLE = 3, NOT_SENT = 4 };

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return USAGE;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || pid == 0)
        return USAGE;
    // The event reaches every process on the console, this one included.
    SetConsoleCtrlHandler(nullptr, TRUE);
    if (!AttachConsole(static_cast<DWORD>(pid)))
        return NO_CONSOLE;
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? SENT : NOT_SENT;
}
