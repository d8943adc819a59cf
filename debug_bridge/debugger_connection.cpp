/*
 * Turns debug actions into GDB commands, sends them to a GDB process over its MI interface and
 * reports the outcome as a short status or an exception. An action passes through translate_action
 * to GDBHandler::sendline, which makes one exchange or, for "continue" and "info line", polls
 * until the target stops. Failures there are logged and come back as an empty optional, which
 * debug_interface turns into an exception. A GDB that does not react to an interrupt is ended and
 * flagged; commands then fail until restart_gdb_if_ended starts and sets up a new one.
 */
#include "debugger_connection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <QString>
#include <QSysInfo>

#include "log_text.h"
#include "path_text.h"
#include "paths.h"

namespace bridge {

namespace {

// Both settings are kept as atomic millisecond counts, so a setter may run on one thread while
// another reads the value, without a lock.
std::atomic<std::chrono::milliseconds::rep> start_delay_ms{
    std::chrono::milliseconds(GDB_START_DELAY).count()};
std::atomic<std::chrono::milliseconds::rep> poll_limit_ms{
    std::chrono::milliseconds(BREAKPOINT_POLL_LIMIT).count()};

constexpr std::string_view BREAKPOINT_PREFIX = "ADD_BREAKPOINT_";

// Works left to right and does not rescan the joined result, so a match formed by a removal stays.
// `part` must not be empty: an empty one is found at `from` again and again, and the loop would
// not advance.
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

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text;
}

// GDB's command words are made of letters, digits, '-', '_' and '.'.
bool is_command_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

// The command word at the start (after blanks) and the rest after it, without leading blanks.
std::pair<std::string_view, std::string_view> split_command(std::string_view text) {
    // The word is empty when the text starts with another character: "!ls" gives "" and "!ls", and
    // an empty word matches no opener.
    text = skip_blanks(text);
    std::size_t length = 0;
    while (length < text.size() && is_command_char(text[length]))
        ++length;
    return {text.substr(0, length), skip_blanks(text.substr(length))};
}

// GDB's splitting of an argument list: blanks separate, quotes group, a backslash escapes.
std::vector<std::string> split_arguments(std::string_view text) {
    // Quote characters are dropped and the text around them joins up: `console "define f"` gives
    // {console, define f}, and `a"b c"` gives {ab c}. An empty pair of quotes still yields an
    // empty argument, and an unclosed quote runs to the end.
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && is_blank(text[i]))
            ++i;
        if (i >= text.size())
            return arguments;
        std::string argument;
        char quote = 0;
        for (; i < text.size() && (quote != 0 || !is_blank(text[i])); ++i) {
            const char c = text[i];
            // Tested before the quotes, so an escaped quote neither opens nor closes a group. A
            // backslash at the very end has nothing to escape and is kept as it is.
            if (c == '\\' && i + 1 < text.size()) {
                argument += text[++i];
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else {
                argument += c;
            }
        }
        arguments.push_back(std::move(argument));
    }
}

// When an opener really starts a block: in any case, only when nothing follows the word, or only
// when no source code follows it.
enum class opens { always, without_argument, without_code };

// A block opener as GDB spells it: the full name and the shortest prefix GDB takes for it.
// Shorter prefixes belong to other commands ("i" is info, "wh" winheight); prefixes that this
// GDB finds ambiguous ("def", "whi") are counted in, for GDB builds with fewer commands.
struct block_opener {
    std::string_view name;
    std::size_t shortest;
    opens when;
};

// The minimum lengths also keep similar names apart: "python" has six characters while
// python-interactive needs seven, so the plain word matches just its own entry. The same holds for
// "guile" and guile-repl.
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

// With {"commands", 4}, "comm" and "commands" match, "com" is too short and "commandsx" is no
// prefix of the name.
bool spelled_as(std::string_view word, std::string_view name, std::size_t shortest) {
    return word.size() >= shortest && name.starts_with(word);
}

// "compile" and its alias read code lines unless code follows: "compile", "compile code".
bool compile_without_code(std::string_view rest) {
    // "compile co" counts as the bare subcommand and gives true; "compile code int x;" leaves text
    // after the subcommand and "compile file a.c" names another one, so both give false.
    const auto [subcommand, after] = split_command(rest);
    return rest.empty() || (!subcommand.empty() && after.empty() &&
                            std::string_view("code").starts_with(subcommand));
}

// `first` lets the caller skip leading arguments that are not commands, such as the interpreter's
// name.
bool any_opens_block(const std::vector<std::string>& commands, std::size_t first) {
    for (std::size_t i = first; i < commands.size(); ++i) {
        if (opens_command_block(commands[i]))
            return true;
    }
    return false;
}

// "with SETTING [VALUE] -- COMMAND" runs COMMAND.
std::string_view command_after_separator(std::string_view rest) {
    // The separator must stand as a word of its own: "print pretty on -- define f" yields " define
    // f", while the dashes in "a--b" are passed over. Without a separator the result is empty,
    // which opens_command_block answers with false.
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

// The order matters: fixed actions and breakpoints are translated first, and what remains goes to
// GDB unchanged once the block check has passed. "ADD_BREAKPOINT_main.c:12" becomes "break
// main.c:12".
gdb_command translate_action(const std::string& action) {
    // GDB reads a command per line, so text after a line break would run as a further command
    // whose answer nobody here waits for.
    if (action.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("debug action holds a line break");
    }
    if (action == "START" || action == "RESTART" || action == "STOP") {
        return {"monitor reset halt", GDB_COMMAND_TIMEOUT_SEC};
    }
    // Being exactly "continue", this takes sendline's polling route and returns at the next stop
    // or at the poll limit.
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

// Looks through commands that run other commands by calling itself on the inner text. Each inner
// text is shorter than the outer one, so the recursion ends.
bool opens_command_block(std::string_view command) {
    command = skip_blanks(command);
    if (command.starts_with('-')) {
        // An MI command: only "-interpreter-exec INTERPRETER COMMAND..." runs others.
        const auto end = command.find_first_of(" \t");
        const std::string_view name = command.substr(0, end);
        // The `npos` test must come before the substr call, which throws for a start past the end.
        // Index 1 skips the interpreter's name, so `-interpreter-exec console "define f"` is
        // judged by "define f".
        return name == "-interpreter-exec" && end != std::string_view::npos &&
               any_opens_block(split_arguments(command.substr(end)), 1);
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
    // "w print pretty on -- py" is judged by " py", which is python without an argument, and so
    // opens a block.
    if (word == "w" || spelled_as(word, "with", 3))
        return opens_command_block(command_after_separator(rest));
    if (spelled_as(word, "interpreter-exec", 6))
        return any_opens_block(split_arguments(rest), 1);
    return false;
}

// Derived from the command's text alone; GDB's answer plays no part. The order decides when
// several words occur: "break reset_handler" reports an added breakpoint, "monitor reset halt" a
// halted target.
std::string status_for_command(std::string_view command) {
    if (command == "clear")
        return "Breakpoints Cleared";
    if (command.find("break") != std::string_view::npos)
        return "Added breakpoint";
    if (command.find("reset") != std::string_view::npos)
        return "Target Halted";
    return "";
}

// Compares whole strings: "continue 2" or "c" is sent as an ordinary exchange and not polled.
bool starts_breakpoint_poll(std::string_view command) {
    return command == "continue" || command == "info line";
}

namespace {

// A missing entry or one that is not a string reads as empty, so descriptions are built from
// whatever fields GDB sent.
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

// Why the target stopped, in words, with the place where GDB knows it.
std::string describe_stop(const gdb_mi::tuple& payload, const std::string& reason) {
    // A reason not listed here is used as GDB spelled it. With a full frame the result reads like
    // "signal SIGINT (Interrupt) in app_main at main.c:42".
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
    const gdb_mi::value* frame = gdb_mi::find(payload, "frame");
    if (frame != nullptr && frame->is_tuple()) {
        const auto& place = frame->as_tuple();
        if (const std::string func = text_of(place, "func"); !func.empty())
            words += " in " + func;
        if (const std::string file = text_of(place, "file"); !file.empty())
            words += " at " + file + ":" + text_of(place, "line");
    }
    return words;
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
            continue;
        }
        if (record.record_class != "stopped")
            continue;
        const auto& payload = record.payload.as_tuple();
        const std::string& reason = gdb_mi::at(payload, "reason").as_string();
        if (reason == "breakpoint-hit") {
            const auto& frame = gdb_mi::at(payload, "frame").as_tuple();
            stop = target_stop{true, gdb_mi::at(frame, "line").as_string(), ""};
        } else {
            // Replaces an earlier breakpoint hit from the same records, since the target has
            // stopped for another reason since.
            stop = target_stop{false, "", describe_stop(payload, reason)};
        }
    }
    return stop;
}

// On Linux, Qt gives the distribution's identifier here, not "linux"; callers should test just for
// the Windows name.
std::string operating_system_name() {
    return QSysInfo::productType().toStdString();
}

bool is_windows_name(std::string_view os_name) {
    std::string lower(os_name);
    // The `unsigned char` parameter is needed because std::tolower is undefined for negative
    // values, which a plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("windows") != std::string::npos;
}

std::string gdb_program(const std::filesystem::path& gdb_path, std::string_view os_name) {
    std::string program = path_to_utf8(gdb_path);
    // The suffix is appended without looking at the path, so callers must pass the program's path
    // without ".exe".
    if (is_windows_name(os_name))
        program += ".exe";
    return program;
}

// ---------------------------------------------------------------------------------------------

GDBHandler::GDBHandler(const std::filesystem::path& gdb_path_in,
                       const std::filesystem::path& elf_file_in)
    : gdb_path(gdb_program(gdb_path_in, operating_system_name())),
      elf_file(path_to_utf8(elf_file_in)),
      gdbmi({gdb_path, elf_file, "--interpreter=mi3"}) {}

// Standard exceptions do not leave this method: the cause goes to the log, and the caller learns
// from the empty result just that the command failed.
std::optional<command_result> GDBHandler::sendline(const std::string& command, int timeout_sec) {
    try {
        if (ended_by_bridge_) {
            throw std::runtime_error(
                "GDB was ended after it stopped answering; upload the program again to start a "
                "new GDB");
        }
        if (!starts_breakpoint_poll(command)) {
            exchange(command, std::chrono::seconds(timeout_sec));
            return command_result{status_for_command(command), 1};
        }
        return breakpoint_poll(command, timeout_sec);
    } catch (const std::exception& failure) {
        // One line whatever GDB or the command held, control characters escaped.
        std::cout << log_text("GDB command \"" + command + "\" failed: " + failure.what())
                  << std::endl;
        return std::nullopt;
    }
}

// A command whose records are not examined. While the target runs GDB answers only once it
// stops, so the wait is then the poll bound; an answer that does not come by then is given up
// and the target halted, so that the next request finds GDB answering.
void GDBHandler::exchange(const std::string& command, std::chrono::milliseconds limit) {
    // Replaces the caller's limit rather than shortening it, so the wait may also become longer
    // than the one asked for.
    if (gdbmi.target_running())
        limit = breakpoint_poll_limit();
    try {
        gdbmi.write(command, limit);
    } catch (const gdb_mi::timeout_error& silence) {
        // With nothing running there is no target to halt, so the timeout goes on to sendline
        // unchanged.
        if (!gdbmi.target_running())
            throw;
        throw std::runtime_error(silence.what() + halt_target());
    }
    // A write can also return without a timeout and without an answer; if the target still runs,
    // that is treated like the timeout above.
    if (!gdbmi.last_write_answered() && gdbmi.target_running()) {
        throw std::runtime_error("no answer within " + std::to_string(limit.count()) +
                                 " ms while the target runs" + halt_target());
    }
}

// "continue" or "info line", then "info line" again until GDB shows the target's stop, which
// it prints whenever the target halts, in the answer to whatever it is doing then.
command_result GDBHandler::breakpoint_poll(const std::string& command, int timeout_sec) {
    using clock = std::chrono::steady_clock;
    // One deadline covers the whole poll: with a limit of 10 s and 4 s spent, the next round gets
    // at most 6 s while the target runs. The steady clock keeps it unaffected by changes to the
    // system time.
    const auto give_up = clock::now() + breakpoint_poll_limit();
    std::string round = command;
    auto round_limit = std::chrono::milliseconds(std::chrono::seconds(timeout_sec));
    for (;;) {
        const auto left =
            std::max(std::chrono::milliseconds(0),
                     std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock::now()));
        std::vector<gdb_mi::record> records;
        try {
            // While the target runs, silence is normal and may last for the rest of the poll.
            // Otherwise GDB should answer promptly, within the round's own limit.
            records = gdbmi.write(round, gdbmi.target_running() ? left : round_limit);
        } catch (const gdb_mi::timeout_error&) {
            if (!gdbmi.target_running())
                throw;  // GDB silent although nothing runs
        }
        // Checked before the deadline, so a stop delivered by the last round still counts.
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
            if (gdbmi.target_running())
                failure += halt_target();
            throw std::runtime_error(failure);
        }
        // Answered before the bound without a stop: nothing runs (GDB refused "continue", say),
        // or a GDB that answers while the target runs. Pause briefly rather than spin; a stop
        // ends the pause at once.
        gdbmi.wait_for_output(std::min(BREAKPOINT_POLL_IDLE_WAIT, left));
        // The first command is not repeated: a second "continue" could resume a target that has
        // just stopped and lose the stop.
        round = "info line";
        round_limit = std::chrono::seconds(GDB_COMMAND_TIMEOUT_SEC);
    }
}

// The end of the failure's description: what became of the running target.
std::string GDBHandler::halt_target() {
    // Callers add the returned text to their error message, but the call also acts: afterwards the
    // target is halted, or GDB is ended and sendline refuses commands until restart.
    if (gdbmi.interrupt(GDB_INTERRUPT_WAIT))
        return "; the target was halted";
    abandon();
    return "; GDB did not report the target's stop within " +
           std::to_string(GDB_INTERRUPT_WAIT.count()) +
           " s of an interrupt and was ended; the next upload starts a new GDB";
}

// Leaves the flag alone, unlike abandon, so restart_gdb_if_ended does not start a new GDB after a
// plain terminate.
void GDBHandler::terminate() {
    gdbmi.end();
}

void GDBHandler::abandon() {
    gdbmi.end();
    ended_by_bridge_ = true;
}

void GDBHandler::restart() {
    // The flag is cleared after the restart; if that throws, it stays set and a later call can try
    // again.
    gdbmi.restart();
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

// Throws std::invalid_argument for an action that translate_action refuses, before anything is
// sent, and std::runtime_error when sendline failed.
command_result debug_interface::send_command_to_gdb(const std::string& command) {
    const gdb_command translated = translate_action(command);
    auto outcome = gdb_command_sender->sendline(translated.text, translated.timeout_sec);
    if (!outcome)
        throw std::runtime_error("GDB gave no answer to \"" + translated.text + "\"");
    return std::move(*outcome);
}

void debug_interface::setup_gdb() {
    // The connection comes first because the monitor command needs the remote target. "flushregs"
    // follows the reset so that GDB drops register values cached before it. The first failure
    // throws and the remaining commands are not sent.
    for (const char* command :
         {"target extended-remote :3333", "set remote hardware-watchpoint-limit 2",
          "monitor reset halt", "flushregs", "clear"}) {
        send_command_to_gdb(command);
    }
}

void debug_interface::restart_gdb_if_ended() {
    if (!gdb_command_sender->ended_by_bridge())
        return;
    std::this_thread::sleep_for(gdb_start_delay());
    gdb_command_sender->restart();
    std::cout << "======= GDB Started =======" << std::endl;
    try {
        setup_gdb();
    } catch (...) {
        // restart has already cleared the flag, so without this a GDB that is only partly set up
        // would be used for later commands. Ending it sets the flag again, and the next call
        // repeats the whole start.
        gdb_command_sender->abandon();
        throw;
    }
}

void debug_interface::kill_processes() {
    gdb_command_sender->terminate();
}

}  // namespace bridge
