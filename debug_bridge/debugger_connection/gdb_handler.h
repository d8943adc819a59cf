#pragma once

// The GDB exchange: one command at a time to the one GDB, and what its answer means for the
// page.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "debug_actions.h"
#include "driver_limits.h"
#include "gdb_mi.h"

namespace bridge {

// What a debug action gives the page: `lineNumber` is the integer 1, or after a breakpoint stop
// the frame's line exactly as GDB printed it (text).
struct command_result {
    std::string status;
    std::variant<int, std::string> lineNumber;

    bool operator==(const command_result&) const = default;
};

// Holds the GDB program and image it was started with and the controller of that GDB; what the
// bridge knows of the GDB process itself (running, ended, the target's state) is the
// controller's alone.
class GDBHandler {
  public:
    // Starts GDB on the ELF image and writes the bridge's settings (the target runs in the
    // background, no retries of a refused connection, ...); throws gdb_mi::start_error.
    GDBHandler(const std::filesystem::path& gdb_path, const std::filesystem::path& elf_file);

    // One exchange for a typed command, its status by its text. Throws failure_with_reason
    // when it failed: what() says what went wrong in plain words, reason() the line that says
    // what GDB answered. A GDB that prints nothing at all within a command's limit is stuck,
    // and is ended.
    command_result sendline(const std::string& command, int timeout_sec = GDB_COMMAND_TIMEOUT_SEC);

    // One exchange for a translated action: the action words are answered by what GDB did
    // (a reset the server accepted, a breakpoint GDB created, a breakpoint stop); START and
    // STEP_OVER connect GDB to the debugger server first when it has no target. Throws like
    // sendline().
    command_result carry_out_action(const gdb_command& command);

    // Connects GDB to the debugger server and halts the target, as after GDB's start. A server
    // that is not there, or cannot reach the chip, is logged and left for the first action that
    // needs the target; throws failure_with_reason when GDB does not answer.
    void set_up_target();

    // Makes GDB load the ELF image again (a new build of the firmware), halting a running target
    // first; breakpoints stay, GDB sets them anew in the new image. Throws failure_with_reason
    // ("GDB could not load the new main.elf", with why) when that fails.
    void reload_image();

    // Ends GDB; safe from another thread while an exchange is under way.
    void terminate();

    // From any thread: the exchange under way ends soon, so that end_properly() can follow.
    void request_close();
    // On the thread that owns GDB: detaches from the target, leaving it running, and ends GDB,
    // killing it when it has not ended within GDB_END_LIMIT.
    void end_properly();

    // True once GDB has ended, by itself or ended by the handler (it did not answer, or its
    // restart failed); every exchange fails until restart().
    bool ended();
    // Ends GDB for good as above.
    void abandon();
    // Starts a new GDB in place of the ended one and writes the settings; throws
    // gdb_mi::start_error.
    void restart();

    std::string gdb_path;
    std::string elf_file;
    gdb_mi::controller gdbmi;

  private:
    void prepare_gdb();
    void check_running();
    command_result exchange(const gdb_command& command);
    std::vector<gdb_mi::record> carry_out(const std::string& command,
                                          std::chrono::milliseconds limit);
    bool connect_if_needed();
    void connect();
    command_result once_more_if_connection_went(const std::function<command_result()>& action);
    [[noreturn]] void refuse(const std::vector<gdb_mi::record>& records, const std::string& failed);
    command_result reset_once(std::chrono::milliseconds limit);
    command_result add_breakpoint(const std::string& command, std::chrono::milliseconds limit);
    command_result breakpoint_poll(const std::string& command, int timeout_sec);
    std::vector<gdb_mi::record> poll_round(const std::string& round,
                                           std::chrono::milliseconds round_limit,
                                           std::chrono::milliseconds left);
    void halt_target();
    void load_image();
    [[noreturn]] void fail_with_reason(const std::string& failed);
};

}  // namespace bridge
