#include "debugger_connection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <QString>
#include <QSysInfo>

#include "background_run.h"
#include "base/log_text.h"
#include "base/path_text.h"
#include "base/paths.h"
#include "command_words.h"
#include "gdb_arguments.h"

namespace bridge {

namespace {

std::atomic<std::chrono::milliseconds::rep> start_delay_ms{
    std::chrono::milliseconds(GDB_START_DELAY).count()};
std::atomic<std::chrono::milliseconds::rep> poll_limit_ms{
    std::chrono::milliseconds(BREAKPOINT_POLL_LIMIT).count()};

constexpr std::string_view BREAKPOINT_PREFIX = "ADD_BREAKPOINT_";

std::string remove_all(std::string_view text, std::string_view part) {
    std::string kept;
    std::size_t from = 0;
    for (std::size_t found; (found = text.find(part, from)) != std::string_view::npos;
         from = found + part.size()) {
        kept.append(text.substr(from, found - from));
    }
    kept.append(text.substr(from));
    return kept;
}

using command_words::is_blank;
using command_words::skip_blanks;
using command_words::spelled_as;
using command_words::split_arguments;
using command_words::split_command;

enum class opens { always, without_argument, without_code };

// A block opener as GDB spells it: the full name and the shortest prefix GDB takes for it.
// Shorter prefixes belong to other commands ("i" is info, "wh" winheight); prefixes that this
// GDB finds ambiguous ("def", "whi") are counted in, for GDB builds with fewer commands.
struct block_opener {
    std::string_view name;
    std::size_t shortest;
    opens when;
};

constexpr block_opener BLOCK_OPENERS[] = {
    {"commands", 4, opens::always},
    {"define", 3, opens::always},
    {"document", 3, opens::always},
    {"while", 3, opens::always},
    {"if", 2, opens::always},
    {"actions", 2, opens::always},
    {"python", 2, opens::without_argument},  // "py"
    {"python-interactive", 7, opens::without_argument},
    {"pi", 2, opens::without_argument},
    {"guile", 2, opens::without_argument},  // "gu"
    {"guile-repl", 6, opens::always},
    {"gr", 2, opens::always},
    {"compile", 5, opens::without_code},
    {"expression", 4, opens::without_code},
};

// "compile" and its alias read code lines unless code follows: "compile", "compile code".
bool compile_without_code(std::string_view rest) {
    const auto [subcommand, after] = split_command(rest);
    return rest.empty() || (!subcommand.empty() && after.empty() &&
                            std::string_view("code").starts_with(subcommand));
}

// Commands inside commands are checked too; this many checks in all bound the work for an
// action of any length or nesting. What lies beyond is left to the controller, which closes a
// block that GDB reads.
constexpr int MAX_COMMANDS_CHECKED = 256;

bool opens_block(std::string_view command, int& budget);

bool any_opens_block(const std::vector<std::string>& commands, std::size_t first, int& budget) {
    for (std::size_t i = first; i < commands.size(); ++i) {
        if (opens_block(commands[i], budget))
            return true;
    }
    return false;
}

// "thread apply", "frame apply" and their short forms "taas", "faas", "tfaas" run a command
// given after a list of threads, frames and flags. "t" and "f" are GDB's aliases of thread and
// frame; "taas" and the others are taken from three letters on, as GDB takes unique prefixes.
bool runs_a_command_per_thread_or_frame(std::string_view word, std::string_view rest) {
    if (spelled_as(word, "taas", 3) || spelled_as(word, "faas", 3) || spelled_as(word, "tfaas", 3))
        return true;
    if (!spelled_as(word, "thread", 1) && !spelled_as(word, "frame", 1))
        return false;
    const auto [subcommand, after] = split_command(rest);
    return spelled_as(subcommand, "apply", 1);
}

// Where the command starts after the thread list and flags is for GDB to decide, so any word
// that could start it counts.
bool any_word_opens_block(std::string_view rest, int& budget) {
    for (std::size_t i = 0; i < rest.size() && budget > 0; ++i) {
        if (is_blank(rest[i]) || (i > 0 && !is_blank(rest[i - 1])))
            continue;
        if (opens_block(rest.substr(i), budget))
            return true;
    }
    return false;
}

// "with SETTING [VALUE] -- COMMAND" runs COMMAND.
std::string_view command_after_separator(std::string_view rest) {
    for (std::size_t at = rest.find("--"); at != std::string_view::npos;
         at = rest.find("--", at + 2)) {
        const bool starts_word = at == 0 || is_blank(rest[at - 1]);
        const bool ends_word = at + 2 == rest.size() || is_blank(rest[at + 2]);
        if (starts_word && ends_word)
            return rest.substr(at + 2);
    }
    return {};
}

}  // namespace

void set_gdb_start_delay(std::chrono::milliseconds delay) {
    start_delay_ms = delay.count();
}
std::chrono::milliseconds gdb_start_delay() {
    return std::chrono::milliseconds(start_delay_ms);
}

void set_breakpoint_poll_limit(std::chrono::milliseconds limit) {
    poll_limit_ms = limit.count();
}
std::chrono::milliseconds breakpoint_poll_limit() {
    return std::chrono::milliseconds(poll_limit_ms);
}

gdb_command translate_action(const std::string& action) {
    if (action.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("debug action holds a line break");
    }
    if (action == "START" || action == "RESTART" || action == "STOP") {
        return {"monitor reset halt", GDB_COMMAND_TIMEOUT_SEC};
    }
    if (action == "STEP_OVER")
        return {"continue", GDB_COMMAND_TIMEOUT_SEC};
    if (action.starts_with(BREAKPOINT_PREFIX)) {
        return {"break " + remove_all(action, BREAKPOINT_PREFIX), GDB_COMMAND_TIMEOUT_SEC};
    }
    if (opens_command_block(action)) {
        throw std::invalid_argument(
            "debug action \"" + action +
            "\" opens a block of GDB command lines, which would take the following actions as its "
            "body; send such commands in a GDB script instead");
    }
    return {action, GDB_COMMAND_TIMEOUT_SEC};
}

bool opens_command_block(std::string_view command) {
    int budget = MAX_COMMANDS_CHECKED;
    return opens_block(command, budget);
}

namespace {

bool opens_block(std::string_view command, int& budget) {
    if (--budget < 0)
        return false;
    command = skip_blanks(command);
    if (command.starts_with('-')) {
        // An MI command: only "-interpreter-exec INTERPRETER COMMAND..." runs others.
        const auto end = command.find_first_of(" \t");
        const std::string_view name = command.substr(0, end);
        return name == "-interpreter-exec" && end != std::string_view::npos &&
               any_opens_block(split_arguments(command.substr(end)), 1, budget);
    }
    const auto [word, rest] = split_command(command);
    for (const auto& opener : BLOCK_OPENERS) {
        if (!spelled_as(word, opener.name, opener.shortest))
            continue;
        switch (opener.when) {
            case opens::always:
                return true;
            case opens::without_argument:
                return rest.empty();
            case opens::without_code:
                return compile_without_code(rest);
        }
    }
    if (word == "w" || spelled_as(word, "with", 3))
        return opens_block(command_after_separator(rest), budget);
    if (spelled_as(word, "interpreter-exec", 6))
        return any_opens_block(split_arguments(rest), 1, budget);
    if (runs_a_command_per_thread_or_frame(word, rest))
        return any_word_opens_block(rest, budget);
    return false;
}

}  // namespace

std::string status_for_command(std::string_view command) {
    if (command == "clear")
        return "Breakpoints Cleared";
    if (command.find("break") != std::string_view::npos)
        return "Added breakpoint";
    if (command.find("reset") != std::string_view::npos)
        return "Target Halted";
    return "";
}

bool starts_breakpoint_poll(std::string_view command) {
    return command == "continue" || command == "info line";
}

namespace {

std::string text_of(const gdb_mi::tuple& entries, std::string_view name) {
    const gdb_mi::value* found = gdb_mi::find(entries, name);
    return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

std::string signal_words(const gdb_mi::tuple& payload) {
    std::string words = "signal " + text_of(payload, "signal-name");
    if (const std::string meaning = text_of(payload, "signal-meaning"); !meaning.empty())
        words += " (" + meaning + ")";
    return words;
}

// Where the target stopped, as far as GDB knows: code in ROM has no file or line, only an
// address (and the function "??").
std::string place_of_stop(const gdb_mi::tuple& payload) {
    const gdb_mi::value* frame = gdb_mi::find(payload, "frame");
    if (frame == nullptr || !frame->is_tuple())
        return "";
    const auto& place = frame->as_tuple();
    std::string words;
    if (const std::string func = text_of(place, "func"); !func.empty())
        words += " in " + func;
    if (const std::string file = text_of(place, "file"); !file.empty()) {
        words += " at " + file + ":" + text_of(place, "line");
    } else if (const std::string address = text_of(place, "addr"); !address.empty()) {
        words += " at " + address;
    }
    return words;
}

// Why the target stopped, in words, with the place where GDB knows it.
std::string describe_stop(const gdb_mi::tuple& payload, const std::string& reason) {
    std::string words;
    if (reason == "signal-received") {
        words = signal_words(payload);
    } else if (reason == "exited-normally") {
        words = "the program exited normally";
    } else if (reason == "exited") {
        words = "the program exited with code " + text_of(payload, "exit-code");
    } else if (reason == "exited-signalled") {
        words = "the program was ended by " + signal_words(payload);
    } else {
        words = reason;
    }
    return words + place_of_stop(payload);
}

// A stop record as the rules read it. The stop that comes with connecting, and some after a
// halt, carry no reason; a breakpoint in code without line information (ROM) has no line.
target_stop read_stop(const gdb_mi::tuple& payload) {
    const gdb_mi::value* reason = gdb_mi::find(payload, "reason");
    if (reason == nullptr)
        return target_stop{false, "", "GDB gave no reason" + place_of_stop(payload)};
    if (reason->as_string() != "breakpoint-hit")
        return target_stop{false, "", describe_stop(payload, reason->as_string())};
    const gdb_mi::value* frame = gdb_mi::find(payload, "frame");
    const gdb_mi::value* line =
        frame != nullptr && frame->is_tuple() ? gdb_mi::find(frame->as_tuple(), "line") : nullptr;
    if (line == nullptr) {
        return target_stop{false, "",
                           "breakpoint " + text_of(payload, "bkptno") +
                               " hit where GDB knows no source line" + place_of_stop(payload)};
    }
    return target_stop{true, line->as_string(), ""};
}

}  // namespace

std::optional<target_stop> last_stop(const std::vector<gdb_mi::record>& records) {
    std::optional<target_stop> stop;
    for (const auto& record : records) {
        if (record.kind.empty())
            throw gdb_mi::access_error("GDB/MI record without a kind");
        if (record.kind != gdb_mi::KIND_EXEC_ASYNC)
            continue;
        if (record.record_class.empty()) {
            throw gdb_mi::access_error("GDB/MI notify record without a class");
        }
        if (record.record_class == "running") {
            stop.reset();  // resumed after that stop
        } else if (record.record_class == "stopped") {
            stop = read_stop(record.payload.as_tuple());
        }
    }
    return stop;
}

std::string operating_system_name() {
    return QSysInfo::productType().toStdString();
}

bool is_windows_name(std::string_view os_name) {
    std::string lower(os_name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("windows") != std::string::npos;
}

std::string gdb_program(const std::filesystem::path& gdb_path, std::string_view os_name) {
    std::string program = path_to_utf8(gdb_path);
    if (is_windows_name(os_name))
        program += ".exe";
    return program;
}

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

}  // namespace

// ---------------------------------------------------------------------------------------------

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
}

std::optional<command_result> GDBHandler::sendline(const std::string& command, int timeout_sec) {
    try {
        check_running();
        if (!starts_breakpoint_poll(command)) {
            carry_out(command, std::chrono::seconds(timeout_sec));
            return command_result{status_for_command(command), 1};
        }
        return breakpoint_poll(command, timeout_sec);
    } catch (const gdb_mi::timeout_error& silence) {
        abandon();
        log_line("GDB command \"" + command + "\" failed: " + silence.what() +
                 "; GDB answered nothing and was ended; the next upload starts a new GDB");
    } catch (const std::exception& failure) {
        log_line("GDB command \"" + command + "\" failed: " + failure.what());
    }
    return std::nullopt;
}

void GDBHandler::check_running() {
    if (ended_by_bridge_) {
        throw std::runtime_error(
            "GDB was ended after it stopped answering; upload the program again to start a new "
            "GDB");
    }
    if (!gdbmi.running()) {
        throw std::runtime_error(
            "GDB is not running (it has ended); upload the program again to start a new GDB");
    }
}

// One line whatever GDB or the command held, control characters escaped.
void GDBHandler::log_line(const std::string& text) {
    std::cout << log_text(text) << std::endl;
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
    } catch (const gdb_mi::timeout_error& silence) {
        abandon();
        log_line("Loading the new main.elf failed: " + std::string(silence.what()) +
                 "; GDB answered nothing and was ended; the next upload starts a new GDB");
        throw std::runtime_error("GDB could not load the new main.elf");
    } catch (const std::exception& failure) {
        log_line("Loading the new main.elf failed: " + std::string(failure.what()));
        throw std::runtime_error("GDB could not load the new main.elf");
    }
}

void GDBHandler::terminate() {
    gdbmi.end();
}

void GDBHandler::abandon() {
    gdbmi.end();
    ended_by_bridge_ = true;
}

bool GDBHandler::ended() {
    return ended_by_bridge_ || !gdbmi.running();
}

void GDBHandler::restart() {
    gdbmi.restart();
    prepare_gdb();
    ended_by_bridge_ = false;
}

// ---------------------------------------------------------------------------------------------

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
    auto outcome = gdb_command_sender->sendline(translated.text, translated.timeout_sec);
    if (!outcome)
        throw std::runtime_error("GDB gave no answer to \"" + translated.text + "\"");
    return std::move(*outcome);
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
