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
    std::this_thread::sleep_for(gdb_start_delay());
    gdb_command_sender = std::make_unique<GDBHandler>(gdb_path, elf_file);
    std::cout << "======= GDB Started =======" << std::endl;
    setup_gdb();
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
    const gdb_command translated = translate_action(command);
    pass_gate(translated);
    return gdb_command_sender->sendline(translated.text, translated.timeout_sec);
}

// The bridge's own commands, which the page's gate has no business with ("flushregs" is a
// maintenance command).
void debug_interface::setup_gdb() {
    for (const char* command :
         {"target extended-remote :3333", "set remote hardware-watchpoint-limit 2",
          "monitor reset halt", "flushregs", "clear"}) {
        gdb_command_sender->sendline(command, GDB_COMMAND_TIMEOUT_SEC);
    }
}

void debug_interface::restart_gdb_if_ended() {
    if (!gdb_command_sender->ended())
        return;
    std::this_thread::sleep_for(gdb_start_delay());
    gdb_command_sender->restart();
    std::cout << "======= GDB Started =======" << std::endl;
    try {
        setup_gdb();
    } catch (...) {
        gdb_command_sender->abandon();
        throw;
    }
}

void debug_interface::files_transferred(bool main_elf_written) {
    if (gdb_command_sender->ended()) {
        restart_gdb_if_ended();  // the new GDB loads the new image
    } else if (main_elf_written) {
        gdb_command_sender->reload_image();
    }
}

void debug_interface::kill_processes() {
    gdb_command_sender->terminate();
}

}  // namespace bridge
