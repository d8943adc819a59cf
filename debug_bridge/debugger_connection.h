#pragma once

// The GDB driver: one GDB process for the ESP32 target, connected to the debugger server on
// port 3333; debug actions of the browser page in, status and source line out.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gdb_mi.h"

namespace bridge {

// What a debug action gives the page: `lineNumber` is the integer 1, or after a breakpoint stop
// the frame's line exactly as GDB printed it (text).
struct command_result {
    std::string status;
    std::variant<int, std::string> lineNumber;

    bool operator==(const command_result&) const = default;
};

// The limit of every GDB command, in seconds.
inline constexpr int GDB_COMMAND_TIMEOUT_SEC = 10;

// How long the breakpoint poll may go on before the request fails. With a target that never
// stops (no debugger server on port 3333 makes GDB refuse "continue"), GDB answers every
// "info line" at once and the poll would never end, while the bridge serves nobody else. 30 s is
// three GDB command limits: long enough for a breakpoint that a person triggers on the board,
// short enough that the page learns of a missing board while the user still waits for it.
inline constexpr std::chrono::seconds BREAKPOINT_POLL_LIMIT{30};

// When a round of the poll was answered at once without a stop, the next round waits this long
// for GDB to print something first (a stop record ends the wait at once), so a poll that cannot
// succeed costs next to no processor time.
inline constexpr std::chrono::milliseconds BREAKPOINT_POLL_IDLE_WAIT{200};

// The wait before GDB starts, giving the debugger server time to come up.
inline constexpr std::chrono::seconds GDB_START_DELAY{5};

// Test seams; the shipped program never calls the setters.
void set_gdb_start_delay(std::chrono::milliseconds delay);
std::chrono::milliseconds gdb_start_delay();
void set_breakpoint_poll_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds breakpoint_poll_limit();

// One GDB command for a debug action.
struct gdb_command {
    std::string text;
    int timeout_sec = GDB_COMMAND_TIMEOUT_SEC;

    bool operator==(const gdb_command&) const = default;
};

// The action translation. Throws std::invalid_argument for an action that holds a line break:
// GDB would take it as two commands and every later answer would belong to the wrong request.
gdb_command translate_action(const std::string& action);

// The status that a command other than "continue" and "info line" gives, by its text alone.
std::string status_for_command(std::string_view command);

// True for the commands whose answer is searched for a breakpoint stop.
bool starts_breakpoint_poll(std::string_view command);

// The line of the last breakpoint stop among the records, if any. Throws gdb_mi::access_error
// when a stop record lacks what the rule reads (reason, frame, line).
std::optional<std::string> last_breakpoint_line(const std::vector<gdb_mi::record>& records);

// The operating system's name as the platform reports it ("windows", "debian", "macos", ...).
std::string operating_system_name();
// True when the name, in lower case, contains "windows".
bool is_windows_name(std::string_view os_name);
// The program GDB is started as: the path as text, with ".exe" on Windows.
std::string gdb_program(const std::filesystem::path& gdb_path, std::string_view os_name);

class GDBHandler {
  public:
    // Starts GDB on the ELF image; throws gdb_mi::start_error.
    GDBHandler(const std::filesystem::path& gdb_path, const std::filesystem::path& elf_file);

    // One exchange. Nothing when it failed; the failure is then already on standard output.
    std::optional<command_result> sendline(const std::string& command,
                                           int timeout_sec = GDB_COMMAND_TIMEOUT_SEC);

    // Ends GDB; safe from another thread while an exchange is under way.
    void terminate();

    std::string gdb_path;
    std::string elf_file;
    gdb_mi::controller gdbmi;
};

class debug_interface {
  public:
    // Waits gdb_start_delay(), starts GDB, then runs the set-up; throws on failure.
    debug_interface();

    // Translates the action and runs one exchange; throws when the action is refused or the
    // exchange failed.
    command_result send_command_to_gdb(const std::string& command);

    // Connects GDB to the debugger server and halts the target.
    void setup_gdb();

    // Ends GDB. Called from the window thread, possibly while the server thread is inside
    // send_command_to_gdb, which then fails promptly.
    void kill_processes();

    std::filesystem::path elf_file;
    std::filesystem::path deps_folder;
    std::filesystem::path gdb_path;
    std::unique_ptr<GDBHandler> gdb_command_sender;
};

}  // namespace bridge
