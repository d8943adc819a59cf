#pragma once

// GDB's process as each platform needs it: started with nothing of the bridge but its own pipes,
// tied to the bridge's life, interrupted the way a debugger's Pause does, and killed.

#include <cstdint>

class QProcess;

namespace bridge::gdb_process {

// Sets up `process` before its start: GDB inherits no descriptor or handle of the bridge but
// its standard input, output and error (a GDB that outlives the bridge must not keep its
// sockets), and dies with the bridge. On Windows GDB also gets a hidden console of its own that
// a Ctrl-C can reach (see interrupt()), and it starts suspended: see started().
void prepare(QProcess& process);

// Must follow every successful start of a prepared process. On Windows GDB (with whatever it
// starts) joins a job of its own that kill() and the bridge's end terminate, and only then runs.
void started(std::int64_t pid);

// Interrupts GDB as Ctrl-C in its terminal would, reaching a launcher and the GDB it runs: GDB
// then interrupts the remote server, which halts the target. POSIX: SIGINT to the process group
// GDB leads. Windows: a console Ctrl-C event on GDB's console alone, sent by the helper
// gdb-interrupt.exe beside the bridge. False when it could not be sent.
bool interrupt(std::int64_t pid);

// Called when the wait for GDB's answer to interrupt() is over, whatever came of it.
void interrupt_done();

// Kills the process and whatever it started (its process group; on Windows its job); nothing
// happens for a pid of 0 or less.
void kill(std::int64_t pid);

}  // namespace bridge::gdb_process
