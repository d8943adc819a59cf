#include "debugger_connection.h"

#include <iostream>
#include <thread>

#include "base/failure.h"
#include "base/paths.h"
#include "command_gate.h"
#include "host_commands.h"

namespace bridge {

debug_interface::debug_interface()
    : elf_file(debug_folder() / "main.elf"),
      deps_folder(dependencies_folder()),
      gdb_path(deps_folder / "xtensa-esp-elf-gdb" / "bin" / "xtensa-esp32-elf-gdb") {
    start_gdb();
}

// The first start and every start after GDB ended take the same road: the wait, GDB with its
// settings, the log line, the connection to the board. A start that fails leaves GDB ended, so
// that the next upload tries again.
void debug_interface::start_gdb() {
    std::this_thread::sleep_for(gdb_start_delay());
    if (!gdb_command_sender) {
        gdb_command_sender = std::make_unique<GDBHandler>(gdb_path, elf_file);
    } else {
        try {
            gdb_command_sender->restart();
        } catch (...) {
            gdb_command_sender->abandon();
            throw;
        }
    }
    std::cout << "======= GDB Started =======" << std::endl;
    try {
        setup_gdb();
    } catch (...) {
        gdb_command_sender->abandon();
        throw;
    }
}

namespace {

// The page's text passes the command gate unless the user turned it off; a refusal goes to the
// message boundary, which logs its reason (which command, why, how to allow it) and shows it.
void pass_gate(const gdb_command& translated) {
    if (!translated.from_page || host_commands_allowed())
        return;
    const auto refusal = check_page_command(translated.text);
    if (!refusal)
        return;
    const std::string named = refusal->command.empty() ? "it" : "\"" + refusal->command + "\"";
    throw failure_with_reason("refused the GDB command \"" + translated.text + "\" from the page",
                              "GDB command \"" + translated.text + "\" refused: " + named + " " +
                                  refusal->why + ". " + how_to_allow_host_commands());
}

}  // namespace

command_result debug_interface::send_command_to_gdb(const std::string& command) {
    return carry_out_action(command).result;
}

action_outcome debug_interface::carry_out_action(const std::string& command) {
    auto& gdbmi = gdb_command_sender->gdbmi;
    gdbmi.begin_action_output();
    try {
        const gdb_command translated = translate_action(command);
        pass_gate(translated);
        command_result result = carry_out_translated(command, translated);
        return {std::move(result), gdbmi.take_action_output()};
    } catch (const failure_with_reason& failure) {
        throw action_failure(failure.what(), failure.reason(), gdbmi.take_action_output());
    } catch (...) {
        gdbmi.take_action_output();  // refused before GDB saw anything
        throw;
    }
}

command_result debug_interface::carry_out_translated(const std::string& command,
                                                     const gdb_command& translated) {
    try {
        return gdb_command_sender->carry_out_action(translated);
    } catch (const failure_with_reason& failure) {
        // The window's line names the action, then what went wrong.
        throw failure_with_reason(command + ": " + failure.what(), failure.reason());
    }
}

void debug_interface::setup_gdb() {
    gdb_command_sender->set_up_target();
}

void debug_interface::restart_gdb_if_ended() {
    if (gdb_command_sender->ended())
        start_gdb();
}

void debug_interface::files_transferred(bool main_elf_written) {
    if (main_elf_written && !gdb_command_sender->ended()) {
        try {
            gdb_command_sender->reload_image();
            return;
        } catch (const failure_with_reason&) {
            // GDB may have ended unnoticed until now: then a new one loads the new image.
            if (!gdb_command_sender->ended())
                throw;
        }
    }
    restart_gdb_if_ended();
}

void debug_interface::request_close() {
    gdb_command_sender->request_close();
}

void debug_interface::end_properly() {
    gdb_command_sender->end_properly();
}

void debug_interface::kill_processes() {
    gdb_command_sender->terminate();
}

}  // namespace bridge
