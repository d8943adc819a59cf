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

// The action translation. Throws std::invalid_argument for an action that holds a line break
// (GDB would take it as two commands) or that opens a block of lines (GDB would take the
// following actions as the block's body, up to an "end").
gdb_command translate_action(const std::string& action);

// True for a GDB command that makes GDB read the following lines as its body: "commands",
// "define", "document", "while", "if", "actions", "python" or "guile" without code, the
// interactive interpreters, "compile code" without code, in every spelling GDB accepts, also
// inside "with ... --", "interpreter-exec", "thread apply", "frame apply", "taas", "faas" and
// "tfaas". Text that GDB builds at run time ("eval") cannot be seen here; the controller closes
// a block that such a command opens.
bool opens_command_block(std::string_view command);

// The status that a command other than "continue" and "info line" gives, by its text alone.
std::string status_for_command(std::string_view command);

// True for the commands whose answer is searched for a breakpoint stop.
bool starts_breakpoint_poll(std::string_view command);

// The target's last stop among the records, unless a later exec-async "running" record shows
// it resumed since. Throws gdb_mi::access_error when a stop record lacks what the rules read
// (reason; for a breakpoint stop its frame and line).
struct target_stop {
    bool at_breakpoint = false;
    std::string line;         // at a breakpoint: the frame's line exactly as GDB printed it
    std::string description;  // any other stop: its reason in words, for the log

    bool operator==(const target_stop&) const = default;
};
std::optional<target_stop> last_stop(const std::vector<gdb_mi::record>& records);

// The operating system's name as the platform reports it ("windows", "debian", "macos", ...).
std::string operating_system_name();
// True when the name, in lower case, contains "windows".
bool is_windows_name(std::string_view os_name);
// The program GDB is started as: the path as text, with ".exe" on Windows.
std::string gdb_program(const std::filesystem::path& gdb_path, std::string_view os_name);

class GDBHandler {
  public:
    // Starts GDB on the ELF image, in the mode that runs the target in the background; throws
    // gdb_mi::start_error.
    GDBHandler(const std::filesystem::path& gdb_path, const std::filesystem::path& elf_file);

    // One exchange. Nothing when it failed; the failure is then already on standard output. A
    // GDB that prints nothing at all within a command's limit is stuck, and is ended.
    std::optional<command_result> sendline(const std::string& command,
                                           int timeout_sec = GDB_COMMAND_TIMEOUT_SEC);

    // Makes GDB load the ELF image again (a new build of the firmware), halting a running target
    // first; breakpoints stay, GDB sets them anew in the new image. Throws std::runtime_error
    // when that fails; the reason is then already on standard output.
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
    void carry_out(const std::string& command, std::chrono::milliseconds limit);
    command_result breakpoint_poll(const std::string& command, int timeout_sec);
    std::vector<gdb_mi::record> poll_round(const std::string& round,
                                           std::chrono::milliseconds round_limit,
                                           std::chrono::milliseconds left);
    void halt_target();
    static std::string error_message(const std::string& command,
                                     const std::vector<gdb_mi::record>& records,
                                     const gdb_mi::record& answer);
    static void log_line(const std::string& text);

    bool ended_by_bridge_ = false;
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

    // When GDB has ended (by itself, or ended by the handler), starts a new one the way the
    // constructor does (wait, start, log line, set-up); otherwise does nothing. Throws on
    // failure, leaving GDB ended, so that the next call tries again.
    void restart_gdb_if_ended();

    // After a file transfer: a GDB that has ended is started again; otherwise, when the transfer
    // wrote main.elf, GDB loads it again. Throws when that fails.
    void files_transferred(bool main_elf_written);

    // Ends GDB. Called from the window thread, possibly while the handling thread is inside
    // send_command_to_gdb, which then fails promptly.
    void kill_processes();

    std::filesystem::path elf_file;
    std::filesystem::path deps_folder;
    std::filesystem::path gdb_path;
    std::unique_ptr<GDBHandler> gdb_command_sender;
};

}  // namespace bridge
