#include "debugger_connection.h"

#include <iostream>
#include <thread>

#include "base/paths.h"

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

command_result debug_interface::send_command_to_gdb(const std::string& command) {
    const gdb_command translated = translate_action(command);
    return gdb_command_sender->sendline(translated.text, translated.timeout_sec);
}

void debug_interface::setup_gdb() {
    for (const char* command :
         {"target extended-remote :3333", "set remote hardware-watchpoint-limit 2",
          "monitor reset halt", "flushregs", "clear"}) {
        send_command_to_gdb(command);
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
