#include "gdb_handler.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "background_run.h"
#include "base/failure.h"
#include "base/log_text.h"
#include "base/path_text.h"
#include "debug_actions.h"
#include "gdb_arguments.h"
#include "gdb_program.h"
#include "stop_records.h"

namespace bridge {

namespace {

// An argument of an MI command as a C string, so that blanks and backslashes (a Windows path)
// reach GDB as they are.
std::string mi_quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// One line whatever GDB or the command held, control characters escaped.
void log_line(const std::string& text) {
    std::cout << log_text(text) << std::endl;
}

}  // namespace

GDBHandler::GDBHandler(const std::filesystem::path& gdb_path_in,
                       const std::filesystem::path& elf_file_in)
    : gdb_path(gdb_program(gdb_path_in, operating_system_name())),
      elf_file(path_to_utf8(elf_file_in)),
      gdbmi({gdb_readable_path(gdb_path), gdb_readable_path(elf_file), "--interpreter=mi3"}) {
    prepare_gdb();
}

// Before GDB connects: with the target running, GDB then reads commands, the interrupt among
// them, instead of waiting for the target's stop. And GDB must read main.elf anew whenever it is
// told to load it: it keeps files it read by name, size and modification time in whole seconds,
// so a rebuilt image of the same size uploaded within the same second would be taken for the
// one it has.
void GDBHandler::prepare_gdb() {
    const std::chrono::seconds limit(GDB_COMMAND_TIMEOUT_SEC);
    gdbmi.write("-gdb-set mi-async on", limit);
    const auto& answer = gdbmi.last_write_result();
    if (!answer || answer->record_class != "done") {
        throw gdb_mi::start_error(
            "GDB cannot run the target in the background (\"-gdb-set mi-async on\" was not "
            "accepted); the bridge needs a GDB of version 7.8 or later");
    }
    gdbmi.write("maint set bfd-sharing off", limit);
    // GDB's own target runs programs on this computer: "run" after "disconnect", or before any
    // server listens, would start one here. Written on every start, as the settings above.
    gdbmi.write("set auto-connect-native-target off", limit);
}

command_result GDBHandler::sendline(const std::string& command, int timeout_sec) {
    try {
        return exchange(command, timeout_sec);
    } catch (...) {
        fail_with_reason("GDB gave no answer to \"" + command + "\"",
                         "GDB command \"" + command + "\" failed: ");
    }
}

// The failure under way, with its reason; a GDB that answered nothing at all is stuck, and is
// ended.
void GDBHandler::fail_with_reason(const std::string& description, const std::string& failed) {
    try {
        throw;
    } catch (const gdb_mi::timeout_error& silence) {
        abandon();
        throw failure_with_reason(description, failed + silence.what() +
                                                   "; GDB answered nothing and was ended; the "
                                                   "next upload starts a new GDB");
    } catch (const std::exception& failure) {
        throw failure_with_reason(description, failed + failure.what());
    }
}

command_result GDBHandler::exchange(const std::string& command, int timeout_sec) {
    check_running();
    if (!starts_breakpoint_poll(command)) {
        carry_out(command, std::chrono::seconds(timeout_sec));
        return command_result{status_for_command(command), 1};
    }
    return breakpoint_poll(command, timeout_sec);
}

void GDBHandler::check_running() {
    if (gdbmi.abandoned()) {
        throw std::runtime_error(
            "GDB was ended after it stopped answering; upload the program again to start a new "
            "GDB");
    }
    if (!gdbmi.running()) {
        throw std::runtime_error(
            "GDB is not running (it has ended); upload the program again to start a new GDB");
    }
}

// A command whose records are not examined. Most commands need the target stopped (GDB refuses
// to read memory or registers of a running target), so a running target is halted first, the
// way a debugger halts it to add a breakpoint; it stays halted.
void GDBHandler::carry_out(const std::string& command, std::chrono::milliseconds limit) {
    if (interrupts_target(command)) {
        // The bridge's own halt: one interrupt at a time, and none for a stopped target (a
        // debugger server may hold it and stop the target later, at the next run).
        halt_target();
        return;
    }
    if (gdbmi.target_running()) {
        halt_target();
        log_line("GDB command \"" + command +
                 "\": the target was running and was halted to carry the command out");
    }
    gdbmi.write(in_background(command), limit);
}

// "continue" or "info line", then "info line" again until GDB shows the target's stop, which
// it prints whenever the target halts, in the answer to whatever it is doing then.
command_result GDBHandler::breakpoint_poll(const std::string& command, int timeout_sec) {
    using clock = std::chrono::steady_clock;
    // A halt that the bridge asked for earlier comes first: the target it stops is run on then.
    if (gdbmi.interrupt_pending())
        halt_target();
    gdbmi.take_aborted_run();  // of an earlier command, no business of this poll
    const auto give_up = clock::now() + breakpoint_poll_limit();
    std::string round = command;
    auto round_limit = std::chrono::milliseconds(std::chrono::seconds(timeout_sec));
    for (;;) {
        const auto left =
            std::max(std::chrono::milliseconds(0),
                     std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock::now()));
        const auto records = poll_round(round, round_limit, left);
        if (const auto aborted = gdbmi.take_aborted_run()) {
            // The run never started: no stop will come.
            throw std::runtime_error("GDB refused it: " +
                                     error_message(in_background(command), records, *aborted));
        }
        if (const auto stop = last_stop(records)) {
            if (stop->at_breakpoint)
                return command_result{"Breakpoint Hit", stop->line};
            // No breakpoint can come after it: the poll never resumes the target.
            throw std::runtime_error("the target stopped without reaching a breakpoint: " +
                                     stop->description);
        }
        if (clock::now() >= give_up) {
            std::string failure = "no breakpoint stop within " +
                                  std::to_string(breakpoint_poll_limit().count()) + " ms";
            if (gdbmi.target_running()) {
                try {
                    halt_target();
                    failure += "; the target was halted";
                } catch (const gdb_mi::timeout_error&) {
                    throw;  // GDB is stuck, and is ended
                } catch (const std::runtime_error& halt_failure) {
                    failure += std::string("; ") + halt_failure.what();
                }
            }
            throw std::runtime_error(failure);
        }
        // Answered before the bound without a stop: nothing runs (the connection to the target
        // was lost, say), or a GDB that answers while the target runs. Pause briefly rather than
        // spin; a stop ends the pause at once.
        if (!gdbmi.target_running())
            gdbmi.wait_for_output(std::min(BREAKPOINT_POLL_IDLE_WAIT, left));
        round = "info line";
        round_limit = std::chrono::seconds(GDB_COMMAND_TIMEOUT_SEC);
    }
}

// One round of the poll. A target that runs already (a "continue" typed earlier, say) is waited
// for without writing anything: another "continue" would be refused, and "info line" tells
// nothing while it runs.
std::vector<gdb_mi::record> GDBHandler::poll_round(const std::string& round,
                                                   std::chrono::milliseconds round_limit,
                                                   std::chrono::milliseconds left) {
    if (gdbmi.target_running())
        return gdbmi.wait_while_running(left);
    const std::string written = in_background(round);
    auto records = gdbmi.write(written, round_limit);
    const auto& answer = gdbmi.last_write_result();
    if (round == "continue" && answer && answer->record_class == "error") {
        // The target is still halted (a breakpoint that cannot be inserted, no target): no
        // stop will come.
        gdbmi.take_aborted_run();
        throw std::runtime_error("GDB refused it: " + error_message(written, records, *answer));
    }
    return records;
}

// GDB's message, and the lines it wrote to its log before it (why a breakpoint could not be
// inserted, say), without its echo of the command.
std::string GDBHandler::error_message(const std::string& command,
                                      const std::vector<gdb_mi::record>& records,
                                      const gdb_mi::record& answer) {
    std::string text;
    if (answer.payload.is_tuple()) {
        if (const gdb_mi::value* msg = gdb_mi::find(answer.payload.as_tuple(), "msg");
            msg != nullptr && msg->is_string()) {
            text = msg->as_string();
        }
    }
    const std::string message = text.empty() ? "an error without a message" : "\"" + text + "\"";
    std::string explained;
    for (const auto& record : records) {
        if (record.kind != gdb_mi::KIND_LOG || !record.payload.is_string() ||
            record.payload.as_string() == command + "\n" ||
            record.payload.as_string() == text + "\n") {
            continue;
        }
        for (const char c : record.payload.as_string()) {
            if (c != '\n') {
                explained += c;
            } else if (!explained.empty() && explained.back() != ' ') {
                explained += ' ';
            }
        }
    }
    while (!explained.empty() && explained.back() == ' ')
        explained.pop_back();
    return explained.empty() ? message : message + " (" + explained + ")";
}

// Halts the running target; throws when it does not halt within GDB_INTERRUPT_WAIT. GDB and its
// connection to the target stay: the next action waits for the halt again. Only a GDB that does
// not answer the interrupt at all (timeout_error) is ended, by sendline().
void GDBHandler::halt_target() {
    const auto outcome =
        gdbmi.interrupt(std::chrono::seconds(GDB_COMMAND_TIMEOUT_SEC), GDB_INTERRUPT_WAIT);
    if (outcome == gdb_mi::controller::halt_outcome::halted)
        return;
    throw std::runtime_error("the target did not halt within " +
                             std::to_string(GDB_INTERRUPT_WAIT.count()) +
                             " s of the interrupt; GDB is still connected to it, and the next "
                             "action waits for the halt again");
}

void GDBHandler::reload_image() {
    try {
        load_image();
    } catch (...) {
        fail_with_reason("GDB could not load the new main.elf",
                         "Loading the new main.elf failed: ");
    }
}

void GDBHandler::load_image() {
    check_running();
    if (gdbmi.target_running())
        halt_target();
    gdbmi.write("-file-exec-and-symbols " + mi_quoted(gdb_readable_path(elf_file)),
                IMAGE_LOAD_LIMIT);
    const auto& answer = gdbmi.last_write_result();
    if (!answer) {
        throw std::runtime_error("GDB did not finish loading it within " +
                                 std::to_string(IMAGE_LOAD_LIMIT.count()) + " s");
    }
    if (answer->record_class != "done")
        throw std::runtime_error("GDB refused it: " + error_message("", {}, *answer));
}

void GDBHandler::terminate() {
    gdbmi.end();
}

void GDBHandler::abandon() {
    gdbmi.abandon();
}

bool GDBHandler::ended() {
    return gdbmi.abandoned() || !gdbmi.running();
}

void GDBHandler::restart() {
    gdbmi.restart();
    prepare_gdb();
}

}  // namespace bridge
