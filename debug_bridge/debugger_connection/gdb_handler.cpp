#include "gdb_handler.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "background_run.h"
#include "base/failure.h"
#include "base/log_text.h"
#include "base/path_text.h"
#include "base/paths.h"
#include "failure_words.h"
#include "gdb_answers.h"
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

constexpr std::string_view CONNECT_COMMAND = "target extended-remote :3333";

// Written at every start of GDB, before it connects. In this order: with the target running,
// GDB reads commands, the interrupt among them, instead of waiting for the target's stop (it
// must be on before the connection). GDB must read main.elf anew whenever it is told to load it:
// it keeps files it read by name, size and modification time in whole seconds, so a rebuilt
// image of the same size uploaded within the same second would be taken for the one it has. A
// refused connection is said at once instead of after 12 s of retries. No program is ever run
// on this computer by GDB's own native target. The ESP32 has two hardware watchpoints.
constexpr std::string_view SETTINGS[] = {
    "maint set bfd-sharing off",
    "set tcp auto-retry off",
    "set auto-connect-native-target off",
    "set remote hardware-watchpoint-limit 2",
};

std::string what_gdb_said(const std::vector<gdb_mi::record>& records,
                          const gdb_mi::record& answer) {
    const std::string message = error_message(answer).value_or("");
    std::string words = gdb_words(records);
    // GDB repeats its message as the last log line.
    if (!message.empty() && words.ends_with(message))
        words.erase(words.size() - message.size());
    while (!words.empty() && words.back() == ' ')
        words.pop_back();
    const std::string quoted =
        message.empty() ? "an error without a message" : "\"" + message + "\"";
    return words.empty() ? quoted : quoted + " (" + words + ")";
}

// An action's command met a connection that the debugger server had closed since GDB last used
// it (the server was restarted while the target was halted): GDB learns of it only now.
class connection_went_error : public plain_failure {
  public:
    explicit connection_went_error(const std::string& gdb_said)
        : plain_failure(CONNECTION_LOST_WORDS, gdb_said) {}
};

}  // namespace

GDBHandler::GDBHandler(const std::filesystem::path& gdb_path_in,
                       const std::filesystem::path& elf_file_in)
    : gdb_path(gdb_program(gdb_path_in, operating_system_name())),
      elf_file(path_to_utf8(elf_file_in)),
      gdbmi({gdb_readable_path(gdb_path), gdb_readable_path(elf_file), "--interpreter=mi3"}) {
    prepare_gdb();
}

// GDB reads the image's symbols before it answers anything: the first setting gets the time a
// load gets. A setting GDB refuses, or no answer, fails the start whole.
void GDBHandler::prepare_gdb() {
    try {
        gdbmi.write("-gdb-set mi-async on", IMAGE_LOAD_LIMIT);
    } catch (const gdb_mi::timeout_error&) {
        throw gdb_mi::start_error("GDB did not answer within " +
                                  std::to_string(IMAGE_LOAD_LIMIT.count()) +
                                  " s of its start (it reads main.elf's symbols first)");
    } catch (const gdb_mi::unfinished_error&) {
        throw gdb_mi::start_error("GDB did not finish starting within " +
                                  std::to_string(IMAGE_LOAD_LIMIT.count()) + " s");
    }
    const auto& answer = gdbmi.last_write_result();
    if (!answer || answer->record_class != "done") {
        throw gdb_mi::start_error(
            "GDB cannot run the target in the background (\"-gdb-set mi-async on\" was not "
            "accepted); the bridge needs a GDB of version 7.8 or later");
    }
    for (const std::string_view setting : SETTINGS) {
        gdbmi.write(setting, std::chrono::seconds(GDB_COMMAND_TIMEOUT_SEC));
        const auto& result = gdbmi.last_write_result();
        if (!result || result->record_class != "done") {
            throw gdb_mi::start_error("GDB did not accept \"" + std::string(setting) + "\"");
        }
    }
}

command_result GDBHandler::sendline(const std::string& command, int timeout_sec) {
    return carry_out_action(gdb_command{command, timeout_sec, action_kind::typed});
}

command_result GDBHandler::carry_out_action(const gdb_command& command) {
    try {
        return exchange(command);
    } catch (...) {
        fail_with_reason("GDB command \"" + command.text + "\" failed: ");
    }
}

// The failure under way, in plain words with GDB's own as the reason.
void GDBHandler::fail_with_reason(const std::string& failed) {
    try {
        throw;
    } catch (const gdb_mi::timeout_error& silence) {
        throw failure_with_reason(
            "GDB gave no answer and was ended; upload main.elf again to start a new GDB",
            failed + silence.what() + "; the next upload starts a new GDB");
    } catch (const gdb_mi::unfinished_error& unfinished) {
        throw failure_with_reason(
            unfinished.connection_dropped()
                ? SERVER_STOPPED_ANSWERING_WORDS
                : "GDB did not finish the command within its limit and ended it when interrupted; "
                  "GDB is ready for the next one",
            failed + unfinished.what());
    } catch (const plain_failure& failure) {
        throw failure_with_reason(failure.words(), failed + failure.what());
    } catch (const std::exception& failure) {
        throw failure_with_reason(failure.what(), failed + failure.what());
    }
}

command_result GDBHandler::exchange(const gdb_command& command) {
    check_running();
    const std::chrono::milliseconds limit = std::chrono::seconds(command.timeout_sec);
    switch (command.kind) {
        case action_kind::reset:
            return once_more_if_connection_went([&] { return reset_once(limit); });
        case action_kind::add_breakpoint:
            return once_more_if_connection_went(
                [&] { return add_breakpoint(command.text, limit); });
        case action_kind::step_over:
        case action_kind::typed:
            break;
    }
    if (starts_breakpoint_poll(command.text))
        return once_more_if_connection_went(
            [&] { return breakpoint_poll(command.text, command.timeout_sec); });
    carry_out(command.text, limit);
    // GDB prints an MI command's refusal only in its result: the page that asks for GDB's words
    // sees why.
    if (command.text.starts_with('-') && gdbmi.last_write_result()) {
        if (const auto message = error_message(*gdbmi.last_write_result()))
            gdbmi.add_action_output(*message + "\n");
    }
    return command_result{status_for_command(command.text), 1};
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

// A command whose records are read by the caller, if at all. Most commands need the target
// stopped (GDB refuses to read memory or registers of a running target), so a running target is
// halted first, the way a debugger halts it to add a breakpoint; it stays halted.
std::vector<gdb_mi::record> GDBHandler::carry_out(const std::string& command,
                                                  std::chrono::milliseconds limit) {
    if (interrupts_target(command)) {
        // The bridge's own halt: one interrupt at a time, and none for a stopped target (a
        // debugger server may hold it and stop the target later, at the next run).
        halt_target();
        return {};
    }
    if (gdbmi.target_running()) {
        halt_target();
        log_line("GDB command \"" + command +
                 "\": the target was running and was halted to carry the command out");
    }
    return gdbmi.write(in_background(command), limit);
}

// True when it connected now. Throws, in plain words, when the debugger server is not there or
// cannot reach the chip.
bool GDBHandler::connect_if_needed() {
    if (gdbmi.has_target())
        return false;
    connect();
    return true;
}

void GDBHandler::connect() {
    const std::string command(CONNECT_COMMAND);
    std::vector<gdb_mi::record> records;
    try {
        records = gdbmi.write(command, std::chrono::seconds(GDB_COMMAND_TIMEOUT_SEC));
    } catch (const gdb_mi::unfinished_error& unfinished) {
        // GDB waits for the server's first answers for about half a minute.
        throw plain_failure::described(SERVER_HUNG_WORDS,
                                       std::string(SERVER_HUNG_WORDS) + "; " + unfinished.what());
    }
    const auto& answer = gdbmi.last_write_result();
    if (answer && answer->record_class == "error") {
        throw plain_failure(plain_words(records, words_from::connect, dependencies_folder())
                                .value_or("GDB could not connect to the debugger server on port "
                                          "3333"),
                            what_gdb_said(records, *answer));
    }
    if (!gdbmi.has_target()) {
        throw plain_failure(
            "the debugger server on port 3333 took the connection but shows no target", "");
    }
}

void GDBHandler::set_up_target() {
    try {
        try {
            connect();
        } catch (const gdb_mi::error&) {
            throw;
        } catch (const std::runtime_error& not_connected) {
            log_line(std::string("GDB is not connected to the board yet: ") + not_connected.what());
            return;
        }
        const std::chrono::seconds limit(GDB_COMMAND_TIMEOUT_SEC);
        for (const char* command : {"monitor reset halt", "flushregs", "clear"})
            carry_out(command, limit);
    } catch (...) {
        fail_with_reason("Connecting GDB to the debugger server failed: ");
    }
}

// An action whose first command met a connection the server had closed is carried out once
// more, connecting anew: the server was restarted while the target was halted, and GDB learns of
// it only from that command. Only when there was a connection before the action: otherwise the
// action's own connect has said why there is none.
command_result GDBHandler::once_more_if_connection_went(
    const std::function<command_result()>& action) {
    const bool had_target = gdbmi.has_target();
    try {
        return action();
    } catch (const connection_went_error&) {
        if (!had_target || !gdbmi.running())
            throw;
    }
    return action();
}

// A command that GDB refused, in plain words where its records show a known situation; a
// refusal that shows the connection gone is connection_went_error.
void GDBHandler::refuse(const std::vector<gdb_mi::record>& records, const std::string& failed) {
    const auto& answer = gdbmi.last_write_result();
    // A command GDB answered with ^done (a breakpoint it did not create) said why in its words.
    const std::string said = answer && answer->record_class == "error"
                                 ? what_gdb_said(records, *answer)
                                 : gdb_words(records);
    if (answer && answer->record_class == "error" && lost_target(records))
        throw connection_went_error(said);
    const std::string description = failed + (said.empty() ? "" : ": " + said);
    if (const auto words = plain_words(records, words_from::action, dependencies_folder()))
        throw plain_failure::described(*words, description);
    throw std::runtime_error(description);
}

// "Target Halted" only for a reset that the debugger server carried out.
command_result GDBHandler::reset_once(std::chrono::milliseconds limit) {
    const bool connected_now = connect_if_needed();
    const std::string command = "monitor reset halt";
    const auto records = carry_out(command, limit);
    const auto& answer = gdbmi.last_write_result();
    if (!answer || answer->record_class != "done")
        refuse(records, "the debugger server did not reset the target");
    if (const auto refusal = monitor_refusal(records))
        throw std::runtime_error("the debugger server refused the reset: " + *refusal);
    if (connected_now)
        carry_out("flushregs", limit);
    return command_result{"Target Halted", 1};
}

// "Added breakpoint" only for a breakpoint that GDB created (a pending one counts: GDB keeps it).
command_result GDBHandler::add_breakpoint(const std::string& command,
                                          std::chrono::milliseconds limit) {
    const auto records = carry_out(command, limit);
    if (created_breakpoint(records))
        return command_result{"Added breakpoint", 1};
    refuse(records, "GDB set no breakpoint");
}

// "continue" or "info line", then "info line" again until GDB shows the target's stop, which
// it prints whenever the target halts, in the answer to whatever it is doing then.
command_result GDBHandler::breakpoint_poll(const std::string& command, int timeout_sec) {
    using clock = std::chrono::steady_clock;
    // A halt that the bridge asked for earlier comes first: the target it stops is run on then.
    if (gdbmi.interrupt_pending())
        halt_target();
    gdbmi.take_aborted_run();  // of an earlier command, no business of this poll
    gdbmi.take_connection_lost();
    gdbmi.take_server_silence();
    connect_if_needed();
    const auto give_up = clock::now() + breakpoint_poll_limit();
    std::string round = command;
    auto round_limit = std::chrono::milliseconds(std::chrono::seconds(timeout_sec));
    for (;;) {
        const auto left =
            std::max(std::chrono::milliseconds(0),
                     std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock::now()));
        auto records = poll_round(round, round_limit, left);
        if (!gdbmi.has_target() && !last_stop(records)) {
            // The program's end reports the group's exit first and its stop a moment later.
            gdbmi.wait_for_output(BREAKPOINT_POLL_IDLE_WAIT);
            auto late = gdbmi.wait_while_running(std::chrono::milliseconds(0));
            records.insert(records.end(), std::make_move_iterator(late.begin()),
                           std::make_move_iterator(late.end()));
        }
        const auto stop = last_stop(records);
        if (stop && stop->at_breakpoint)
            return command_result{"Breakpoint Hit", stop->line};
        // The server stopped answering while the target ran, and GDB dropped it: no connection
        // to try again while it hangs.
        if (gdbmi.take_server_silence()) {
            gdbmi.take_aborted_run();
            throw plain_failure(SERVER_STOPPED_ANSWERING_WORDS,
                                "GDB waited on it while the target ran");
        }
        if (const auto aborted = gdbmi.take_aborted_run()) {
            // The run never started: no stop will come.
            const std::string said = what_gdb_said(records, *aborted);
            if (lost_target(records))
                throw connection_went_error(said);
            const std::string description = "GDB refused it: " + said;
            throw plain_failure::described(
                plain_words(records, words_from::action, dependencies_folder())
                    .value_or(description),
                description);
        }
        if (stop) {
            // No breakpoint can come after it: the poll never resumes the target.
            throw std::runtime_error("the target stopped without reaching a breakpoint: " +
                                     stop->description);
        }
        if (gdbmi.take_connection_lost() || !gdbmi.has_target())
            throw plain_failure(CONNECTION_LOST_WORDS, "");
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
        // Answered before the bound without a stop: a GDB that answers while the target runs.
        // Pause briefly rather than spin; a stop ends the pause at once.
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
    auto records = gdbmi.write(in_background(round), round_limit);
    const auto& answer = gdbmi.last_write_result();
    if (round == "continue" && answer && answer->record_class == "error") {
        // The target is still halted (a breakpoint that cannot be inserted, no target): no
        // stop will come.
        gdbmi.take_aborted_run();
        refuse(records, "GDB refused it");
    }
    return records;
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
        once_more_if_connection_went([&] {
            load_image();
            return command_result{"", 1};
        });
    } catch (...) {
        try {
            fail_with_reason("Loading the new main.elf failed: ");
        } catch (const failure_with_reason& failure) {
            throw failure_with_reason(
                "GDB could not load the new main.elf: " + std::string(failure.what()),
                failure.reason());
        }
    }
}

void GDBHandler::load_image() {
    check_running();
    if (gdbmi.target_running())
        halt_target();
    const std::string command = "-file-exec-and-symbols " + mi_quoted(gdb_readable_path(elf_file));
    const auto records = gdbmi.write(command, IMAGE_LOAD_LIMIT);
    const auto& answer = gdbmi.last_write_result();
    if (!answer || answer->record_class != "done")
        refuse(records, "GDB refused it");
}

void GDBHandler::terminate() {
    gdbmi.end();
}

void GDBHandler::request_close() {
    gdbmi.request_close();
}

void GDBHandler::end_properly() {
    gdbmi.end_properly(GDB_END_LIMIT);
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
