#pragma once

// The bridge's one debug interface and who owns it: made by the first file transfer, kept for the
// rest of the program.

#include <atomic>

namespace bridge {

class debug_interface;

// The bridge's one debug interface: absent until the first file transfer that manages to start
// GDB, then set for the rest of the program. Written on the thread that handles messages, read by
// the window's close handler on the main thread.
extern std::atomic<debug_interface*> dbg_instance;

// After a file transfer has written its files, on the thread that handles messages: the first
// transfer makes the debug interface (starting GDB), later ones tell it what was written (a GDB
// that has ended is started again, a running one loads a new main.elf). Throws when that fails;
// a failed start leaves no debug interface, so the next transfer tries again.
void debugger_after_transfer(bool main_elf_written);

}  // namespace bridge
