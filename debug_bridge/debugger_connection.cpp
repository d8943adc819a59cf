#include "debugger_connection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <QString>
#include <QSysInfo>

#include "path_text.h"
#include "paths.h"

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

// The log line must stay one line whatever GDB or the command held.
std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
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
    return {action, GDB_COMMAND_TIMEOUT_SEC};
}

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

std::optional<std::string> last_breakpoint_line(const std::vector<gdb_mi::record>& records) {
    std::optional<std::string> line;
    for (const auto& record : records) {
        if (record.kind.empty())
            throw gdb_mi::access_error("GDB/MI record without a kind");
        if (record.kind != gdb_mi::KIND_EXEC_ASYNC)
            continue;
        if (record.record_class.empty()) {
            throw gdb_mi::access_error("GDB/MI notify record without a class");
        }
        if (record.record_class != "stopped")
            continue;
        const auto& payload = record.payload.as_tuple();
        if (gdb_mi::at(payload, "reason").as_string() != "breakpoint-hit")
            continue;
        const auto& frame = gdb_mi::at(payload, "frame").as_tuple();
        line = gdb_mi::at(frame, "line").as_string();
    }
    return line;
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

// ---------------------------------------------------------------------------------------------

GDBHandler::GDBHandler(const std::filesystem::path& gdb_path_in,
                       const std::filesystem::path& elf_file_in)
    : gdb_path(gdb_program(gdb_path_in, operating_system_name())),
      elf_file(path_to_utf8(elf_file_in)),
      gdbmi({gdb_path, elf_file, "--interpreter=mi3"}) {}

std::optional<command_result> GDBHandler::sendline(const std::string& command, int timeout_sec) {
    using clock = std::chrono::steady_clock;
    try {
        if (!starts_breakpoint_poll(command)) {
            gdbmi.write(command, std::chrono::seconds(timeout_sec));
            return command_result{status_for_command(command), 1};
        }
        // The breakpoint poll: "info line" after "continue" until GDB has shown a breakpoint
        // stop, which it prints whenever the target halts, in the answer to whatever it is
        // doing then.
        const auto give_up = clock::now() + breakpoint_poll_limit();
        std::string round = command;
        int round_limit = timeout_sec;
        for (;;) {
            const auto records = gdbmi.write(round, std::chrono::seconds(round_limit));
            if (auto line = last_breakpoint_line(records)) {
                return command_result{"Breakpoint Hit", std::move(*line)};
            }
            const auto left = give_up - clock::now();
            if (left <= clock::duration::zero()) {
                throw std::runtime_error("no breakpoint stop within " +
                                         std::to_string(breakpoint_poll_limit().count()) + " ms");
            }
            gdbmi.wait_for_output(
                std::min(BREAKPOINT_POLL_IDLE_WAIT,
                         std::chrono::duration_cast<std::chrono::milliseconds>(left)));
            round = "info line";
            round_limit = GDB_COMMAND_TIMEOUT_SEC;
        }
    } catch (const std::exception& failure) {
        std::cout << one_line("GDB command \"" + command + "\" failed: " + failure.what())
                  << std::endl;
        return std::nullopt;
    }
}

void GDBHandler::terminate() {
    gdbmi.end();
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

void debug_interface::kill_processes() {
    gdb_command_sender->terminate();
}

}  // namespace bridge
