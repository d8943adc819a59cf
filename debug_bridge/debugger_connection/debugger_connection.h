#pragma once

// The GDB driver: one GDB process for the ESP32 target, connected to the debugger server on
// port 3333; debug actions of the browser page in, status and source line out. This header is
// the driver's face: the parts it is made of come with it.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/failure.h"
#include "command_blocks.h"
#include "command_gate.h"
#include "debug_actions.h"
#include "driver_limits.h"
#include "failure_words.h"
#include "gdb_answers.h"
#include "gdb_handler.h"
#include "gdb_program.h"
#include "stop_records.h"

namespace bridge {

// One action carried out: its result, and what GDB wrote for it (action_output.h).
struct action_outcome {
    command_result result;
    std::string output;
};

// An action that failed: what went wrong and why, and what GDB wrote for it until then.
class action_failure : public failure_with_reason {
  public:
    action_failure(const std::string& description, std::string reason, std::string output)
        : failure_with_reason(description, std::move(reason)), output_(std::move(output)) {}
    const std::string& output() const noexcept { return output_; }

  private:
    std::string output_;
};

// The front the rest of the bridge uses: fixes the paths, starts GDB and runs its set-up,
// translates the page's actions, restarts an ended GDB and ends it. The GDB itself is its
// handler's.
class debug_interface {
  public:
    // Waits gdb_start_delay(), starts GDB, then runs the set-up; throws on failure
    // (gdb_mi::start_error, or failure_with_reason when a set-up command failed).
    debug_interface();

    // Translates the action and runs one exchange; throws std::invalid_argument when the action
    // is refused, failure_with_reason when the command gate refuses the page's text or the
    // exchange failed.
    command_result send_command_to_gdb(const std::string& command);

    // The same with what GDB wrote for the action, which goes with its result or, as
    // action_failure, with its failure: nothing of it is left for a later action.
    action_outcome carry_out_action(const std::string& command);

    // Connects GDB to the debugger server and halts the target; a server that is not there yet
    // is logged, and the first action that needs the target connects.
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

    // The proper end when the bridge closes. request_close() from the window thread ends the
    // exchange under way soon; end_properly() on the handling thread then detaches GDB from the
    // target, which goes on running, and ends GDB.
    void request_close();
    void end_properly();

    std::filesystem::path elf_file;
    std::filesystem::path deps_folder;
    std::filesystem::path gdb_path;
    std::unique_ptr<GDBHandler> gdb_command_sender;

  private:
    void start_gdb();
    command_result carry_out_translated(const std::string& command, const gdb_command& translated);
};

}  // namespace bridge
