#pragma once

// The GDB exchange: one command at a time to the one GDB, and what its answer means for the
// page.

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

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
    // Starts GDB on the ELF image, in the mode that runs the target in the background; throws
    // gdb_mi::start_error.
    GDBHandler(const std::filesystem::path& gdb_path, const std::filesystem::path& elf_file);

    // One exchange. Throws failure_with_reason when it failed: described as "GDB gave no answer
    // to" the command, with the reason ("GDB command "..." failed: ...") that the message
    // boundary logs. A GDB that prints nothing at all within a command's limit is stuck, and is
    // ended.
    command_result sendline(const std::string& command, int timeout_sec = GDB_COMMAND_TIMEOUT_SEC);

    // Makes GDB load the ELF image again (a new build of the firmware), halting a running target
    // first; breakpoints stay, GDB sets them anew in the new image. Throws failure_with_reason
    // ("GDB could not load the new main.elf", with why) when that fails.
    void reload_image();

    // Ends GDB; safe from another thread while an exchange is under way.
    void terminate();

    // True once GDB has ended, by itself or ended by the handler (it did not answer, or its
    // restart failed); every exchange fails until restart().
    bool ended();
    // Ends GDB for good as above.
    void abandon();
    // Starts a new GDB in place of the ended one; throws gdb_mi::start_error.
    void restart();

    std::string gdb_path;
    std::string elf_file;
    gdb_mi::controller gdbmi;

  private:
    void prepare_gdb();
    void check_running();
    command_result exchange(const std::string& command, int timeout_sec);
    void carry_out(const std::string& command, std::chrono::milliseconds limit);
    command_result breakpoint_poll(const std::string& command, int timeout_sec);
    std::vector<gdb_mi::record> poll_round(const std::string& round,
                                           std::chrono::milliseconds round_limit,
                                           std::chrono::milliseconds left);
    void halt_target();
    void load_image();
    [[noreturn]] void fail_with_reason(const std::string& description, const std::string& failed);
    static std::string error_message(const std::string& command,
                                     const std::vector<gdb_mi::record>& records,
                                     const gdb_mi::record& answer);
};

}  // namespace bridge
