#pragma once

// Small host programs standing in for firmware, run under gdbserver for tests.

#include <filesystem>
#include <string>
#include <vector>

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace test_support {

// A small program for the host, standing in for firmware: a loop that calls tick() every 10 ms
// and late() every half second, and never calls never_called().
extern const char* const DEMO_PROGRAM;

// A program standing in for firmware that runs until a person acts: it loops until the file
// named by its first argument appears, removes it and calls triggered(); with the second
// argument "crash" it crashes there instead (SIGSEGV), with "exit" it exits with status 3.
extern const char* const TRIGGER_PROGRAM;

// The source line that holds `marker` (TICK, LATE or NEVER) in DEMO_PROGRAM, as text.
std::string demo_line(const char* marker);
// The source line that holds `marker` (TRIGGERED, CRASH) in TRIGGER_PROGRAM, as text, with
// `lines_above` comment lines added on top of the source.
std::string trigger_line(const char* marker, int lines_above = 0);

// Compiles DEMO_PROGRAM with debug information into `elf` (its source lands beside it as loop.c).
void compile_demo_program(const std::filesystem::path& elf);
// Compiles TRIGGER_PROGRAM likewise (source trigger.c). With `lines_above` comment lines on top
// of the source: a rebuild whose machine code is the same and whose line numbers have moved;
// `lines_below` at its end keep a build of the same size with the line numbers in place.
void compile_trigger_program(const std::filesystem::path& elf, int lines_above = 0,
                             int lines_below = 0);

// Kills every process that runs `program`: GDB leaves the program running when it detaches.
void kill_program_processes(const std::filesystem::path& program);

// What listens on the debugger server's port in a test.
enum class server_kind {
    // gdbserver behind examples/demo-firmware/debug_server.py, which answers `monitor reset halt`
    // (and reset, reset init, halt) as OpenOCD does and passes everything else on.
    accepts_reset,
    // The same relay answering those as a server that does not know them: "unknown command:
    // 'reset'" on GDB's target stream, then ^done.
    refuses_reset,
    // gdbserver alone: GDB answers `monitor reset halt` with "Unknown monitor command." and
    // ^error.
    plain_gdbserver,
};

// The on-chip debugger server's stand-in on 127.0.0.1:`port` (0: a free one) for one connection:
// gdbserver with `program` started under it with `arguments`, by default behind the relay
// (gdbserver itself then listens on a free port). It ends with its GDB; the destructor leaves no
// process behind. `relay_options` go to the relay as they are, to make it misbehave as a hung or
// slow OpenOCD does (--hang SECONDS, --close-after-accept, --memory-delay MS, --reply-delay MS).
class remote_server {
  public:
    explicit remote_server(const std::filesystem::path& program, const QStringList& arguments = {},
                           int port = 3333, server_kind kind = server_kind::accepts_reset,
                           const QStringList& relay_options = {});
    ~remote_server();

    // The port GDB connects to: `port`, or the one chosen when `port` was 0.
    int port() const { return port_; }
    // The relay's events file, one line per event (connected, monitor TEXT, detach, kill, hang,
    // hang over, target unreachable, closed); empty for plain gdbserver.
    std::filesystem::path events_file() const;
    // Its lines so far.
    std::vector<std::string> events() const;

    // Changes how the relay misbehaves while it runs: a JSON object with any of "hang_until"
    // (seconds since the epoch: it answers nothing until then, also on the connection it
    // serves), "memory_delay_ms", "reply_delay_ms" and "close_after_accept", over the options it
    // was started with. Returns once the relay has taken it. Not for plain gdbserver.
    void control(const std::string& json_object);
    // The same for a hang that lasts `seconds` from now (0 ends a hang).
    void hang_for(double seconds);

    // The server goes away at once, as when OpenOCD is closed: relay, gdbserver and program
    // are killed.
    void stop();

  private:
    void kill_program();
    std::filesystem::path control_file() const;

    QProcess server_;
    QProcess relay_;
    QTemporaryDir folder_;
    bool relayed_;
    int port_ = 0;
    std::filesystem::path program_;
};

}  // namespace test_support
