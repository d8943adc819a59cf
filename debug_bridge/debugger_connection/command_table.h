#pragma once

// Every command of GDB (its "help all", and the MI commands) with what a page may do with it:
// allowed, refused and why, or read further by a rule of its own.

#include <span>
#include <string_view>

namespace bridge {

enum class rule {
    allowed,  // acts on the target or on GDB's own state
    // Refused:
    runs_program,
    runs_script,
    loads_from_elsewhere,
    writes_file,
    names_host_file,
    native_target,
    other_target,
    builds_command,
    maintenance,
    host_processes,
    unknown,
    // Decided by what follows the command word:
    same_as,            // an alias of the command in `same_as`
    server_address,     // "target remote": only the debugger server's address
    monitor,            // the debugger server's own commands
    with_setting,       // "with SETTING -- COMMAND": the setting and the command
    per_thread,         // "thread apply": the command after the thread list and flags
    per_frame,          // "frame apply": the command after the frame list and flags
    apply_all,          // "taas", "faas", "tfaas": the command after the flags
    interpreter_exec,   // each command given to the interpreter
    bare_only,          // allowed without arguments ("load" loads the image GDB has)
    mi_set,             // "-gdb-set": as "set"
    mi_target,          // "-target-select": as "target"
    mi_break_commands,  // "-break-commands N COMMAND...": each command
};

struct command_row {
    // The full command, words separated by one blank ("set logging file"); MI commands begin
    // with '-'.
    std::string_view name;
    // Other spellings of the last word that GDB defines ("brea bre br b").
    std::string_view aliases;
    rule what;
    std::string_view same_as = {};
};

std::span<const command_row> command_table();

// The line that says why a refused command is refused ("runs a program on this computer").
std::string_view refusal_reason(rule refused);

}  // namespace bridge
