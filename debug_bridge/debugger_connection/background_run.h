#pragma once

// GDB runs the target in the background only when told to: a command that resumes the target in
// the foreground ("continue", "next", ... as people type them) makes GDB read nothing until the
// target stops, not even the interrupt that would stop it. So the bridge sends those commands
// with GDB's "&", and every run is one that "-exec-interrupt" can halt.

#include <string>
#include <string_view>

namespace bridge {

// True for a console command that resumes the target: continue, next, step, finish, until,
// advance, jump, signal, run, start and their i-, reverse- and short forms, in the spellings GDB
// takes.
bool resumes_target(std::string_view command);

// True for a command that interrupts the running target: "interrupt" (from "interr" on) and
// "-exec-interrupt", with their options.
bool interrupts_target(std::string_view command);

// The command as the bridge writes it: a command that resumes the target with " &" after it
// (unless it ends in "&" already), every other command as it is.
std::string in_background(std::string_view command);

}  // namespace bridge
