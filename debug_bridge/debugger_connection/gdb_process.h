#pragma once

// GDB's process as each platform needs it: started with nothing of the bridge but its own pipes,
// tied to the bridge's life, and killed with whatever it started.

#include <cstdint>

class QProcess;

namespace bridge::gdb_process {

// Sets up `process` before its start: GDB inherits no descriptor or handle of the bridge but
// its standard input, output and error (a GDB that outlives the bridge must not keep its
// sockets), and dies with the bridge. On Windows GDB also gets a hidden console of its own (a
// console program started from a window would open one), and it starts suspended: see started().
void prepare(QProcess& process);

// Must follow every successful start of a prepared process. On Windows GDB (with whatever it
// starts) joins a job of its own that kill() and the bridge's end terminate, and only then runs.
void started(std::int64_t pid);

// Called when GDB is found to have ended by itself: on Windows its job ends whatever GDB left
// running and is closed (a later GDB may get the same process id).
void ended(std::int64_t pid);

// Interrupts what GDB is doing, as Ctrl-C in its terminal does: GDB ends the command under way
// with "Quit" (a connect, a long memory dump) and answers the next one. The launcher in front of
// GDB ignores it. False when it could not be sent (no such process, or no way on this system).
bool interrupt(std::int64_t pid);

// Kills the process and whatever it started (its process group; on Windows its job); nothing
// happens for a pid of 0 or less.
void kill(std::int64_t pid);

}  // namespace bridge::gdb_process
