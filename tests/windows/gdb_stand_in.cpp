// Stands in for the Xtensa GDB in the Windows run: writes how it was started and each command it
// gets to gdb-record.txt beside itself, and answers in GDB/MI as GDB does with a halted target
// behind it (the connection reports the remote process, a reset is taken as OpenOCD takes it,
// a breakpoint is created), "continue" stopping at a breakpoint on line 42. While a file
// "gdb-runs-on" lies beside it, "continue" leaves the target running until "-exec-interrupt" halts
// it, reading commands meanwhile, as GDB does in its asynchronous mode. A console Ctrl-C, which the
// bridge never sends, is recorded.

#include <atomic>
#include <cctype>
#include <iostream>
#include <mutex>
#include <string>

#include "stand_in_support.h"

// Splits the MI token (leading digits) off a command line, as GDB does: the token comes back on
// the command's result record; one blank after it belongs to no command.
std::string take_token(std::string& command) {
    std::size_t digits = 0;
    while (digits < command.size() && std::isdigit(static_cast<unsigned char>(command[digits])))
        ++digits;
    std::string token = command.substr(0, digits);
    command.erase(0, digits);
    if (!token.empty() && !command.empty() && command.front() == ' ')
        command.erase(0, 1);
    return token;
}

namespace {

std::wstring record;
std::atomic<bool> target_running{false};
std::mutex output;

void print(const std::string& text) {
    const std::lock_guard<std::mutex> lock(output);
    std::cout << text << std::endl;
}

// Windows calls this on a thread of its own when a Ctrl-C reaches the console.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT)
        return FALSE;
    append_line(record, "console Ctrl-C");
    return TRUE;  // GDB itself survives a Ctrl-C
}

void interrupt(const std::string& token) {
    print(token + "^done\n(gdb)");
    if (target_running.exchange(false)) {
        append_line(record, "interrupted");
        print(
            "*stopped,reason=\"signal-received\",signal-name=\"SIGINT\",signal-meaning="
            "\"Interrupt\",frame={addr=\"0x400d1a2b\",func=\"app_main\",file=\"main.c\","
            "line=\"40\"},thread-id=\"1\",stopped-threads=\"all\"");
    }
}

// The answers of a connected GDB that the bridge reads what happened from.
std::string answer_of(const std::string& command) {
    if (command.rfind("target extended-remote", 0) == 0)
        return "~\"Remote debugging using :3333\\n\"\n"
               "=thread-group-started,id=\"i1\",pid=\"42000\"";
    if (command == "monitor reset halt")
        return "@\"Target halted. PRO_CPU: PC=0x400E18BE (active)\\n\"";
    if (command.rfind("break ", 0) == 0 || command.rfind("tbreak ", 0) == 0)
        return "=breakpoint-created,bkpt={number=\"1\",type=\"breakpoint\",line=\"42\"}";
    return "";
}

}  // namespace

int main() {
    record = own_folder() + L"\\gdb-record.txt";
    SetConsoleCtrlHandler(on_console_event, TRUE);
    for (const auto& argument : wide_arguments())
        append_line(record, "argument: " + to_utf8(argument));
    print("=thread-group-added,id=\"i1\"\n(gdb)");
    std::string command;
    while (std::getline(std::cin, command)) {
        if (!command.empty() && command.back() == '\r')
            command.pop_back();
        const std::string token = take_token(command);
        append_line(record, "command: " + command);
        const bool runs_on = GetFileAttributesW((own_folder() + L"\\gdb-runs-on").c_str()) !=
                             INVALID_FILE_ATTRIBUTES;
        const bool resumes = command.rfind("continue", 0) == 0;
        if (command == "-exec-interrupt") {
            interrupt(token);
        } else if (resumes && runs_on) {
            target_running = true;
            print(token + "^running\n*running,thread-id=\"all\"\n(gdb)");
        } else if (resumes) {
            print(token +
                  "^running\n*running,thread-id=\"all\"\n(gdb)\n"
                  "*stopped,reason=\"breakpoint-hit\",disp=\"keep\",bkptno=\"1\",frame={"
                  "addr=\"0x400d1a2b\",func=\"app_main\",args=[],file=\"main.c\","
                  "fullname=\"C:\\\\fw\\\\main.c\",line=\"42\",arch=\"xtensa\"},"
                  "thread-id=\"1\",stopped-threads=\"all\"\n(gdb)");
        } else if (command == "-list-thread-groups") {
            print(token + "^done,groups=[{id=\"i1\",type=\"process\",pid=\"42000\"}]\n(gdb)");
        } else {
            const std::string answer = answer_of(command);
            print((answer.empty() ? "" : answer + "\n") + token + "^done\n(gdb)");
        }
    }
    append_line(record, "input closed");
    return 0;
}
