#pragma once

// The time limits of the GDB driver, and the seams through which tests shorten two of them.

#include <chrono>

namespace bridge {

// The limit of every GDB command, in seconds.
inline constexpr int GDB_COMMAND_TIMEOUT_SEC = 10;

// A command's limit counts from the last line GDB printed for it: a command that keeps printing
// (a long memory dump over a slow JTAG adapter, OpenOCD's log during a flash operation) is still
// working, and only silence ends it. This bounds the whole command all the same, because every
// other message waits for it: a minute is the longest a person waits for one answer.
inline constexpr std::chrono::seconds COMMAND_OUTPUT_BOUND{60};

// A command that outlasts its limit is interrupted inside GDB, which answers "Quit" once the
// packet it is exchanging with the debugger server is done: GDB gives a packet up after three
// tries of its 2 s remote timeout, so 7 s covers one packet of a hung server.
inline constexpr std::chrono::seconds INTERRUPT_ANSWER_LIMIT{7};

// GDB, waiting on a server that does not answer, takes a second interrupt for a target that does
// not respond: it drops the connection by itself (nobody answers its question) and answers at
// once. A GDB that has not answered this one either is stuck, and is ended.
inline constexpr std::chrono::seconds SECOND_INTERRUPT_LIMIT{2};

// How long the breakpoint poll may go on before the request fails.
// With a target that never stops (no debugger server on port 3333 makes GDB refuse "continue"),
// GDB answers every "info line" at once and the poll would never end, while the bridge serves
// nobody else. 30 s is three GDB command limits: long enough for a breakpoint that a person
// triggers on the board, short enough that the page learns of a missing board while the user
// still waits for it.
inline constexpr std::chrono::seconds BREAKPOINT_POLL_LIMIT{30};

// When the bridge halts a running target it interrupts it through GDB and waits this long for
// the stop. A debugger server halts a target in milliseconds; a chip in light sleep or inside a
// flash operation may take longer, and the request then fails without harm: GDB stays connected
// and the next action waits for the same halt.
inline constexpr std::chrono::seconds GDB_INTERRUPT_WAIT{5};

// How long GDB may take to load a new image: it prints nothing while it reads the symbols, and an
// image with debug information is tens of MB.
inline constexpr std::chrono::seconds IMAGE_LOAD_LIMIT{60};

// When a round of the poll was answered at once without a stop, the next round waits this long
// for GDB to print something first (a stop record ends the wait at once), so a poll that cannot
// succeed costs next to no processor time.
inline constexpr std::chrono::milliseconds BREAKPOINT_POLL_IDLE_WAIT{200};

// How long GDB may take to detach from the target and exit when the bridge closes, before it is
// killed: a debugger server answers a detach at once.
inline constexpr std::chrono::seconds GDB_END_LIMIT{2};

// The wait before GDB starts, giving the debugger server time to come up.
inline constexpr std::chrono::seconds GDB_START_DELAY{5};

// Test seams; the shipped program never calls the setters.
void set_gdb_start_delay(std::chrono::milliseconds delay);
std::chrono::milliseconds gdb_start_delay();
void set_breakpoint_poll_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds breakpoint_poll_limit();

}  // namespace bridge
