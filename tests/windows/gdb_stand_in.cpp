// Stands in for the Xtensa GDB in the Windows run: writes how it was started and each command it
// gets to gdb-record.txt beside itself, and answers in GDB/MI as GDB does with a halted target
// behind it, "continue" stopping at a breakpoint on line 42.

#include <cctype>
#include <iostream>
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

int main() {
    const std::wstring record = own_folder() + L"\\gdb-record.txt";
    for (const auto& argument : wide_arguments())
        append_line(record, "argument: " + to_utf8(argument));
    std::cout << "=thread-group-added,id=\"i1\"\n(gdb)" << std::endl;
    std::string command;
    while (std::getline(std::cin, command)) {
        if (!command.empty() && command.back() == '\r')
            command.pop_back();
        const std::string token = take_token(command);
        append_line(record, "command: " + command);
        if (command == "continue") {
            std::cout << token
                      << "^running\n*running,thread-id=\"all\"\n(gdb)\n"
                         "*stopped,reason=\"breakpoint-hit\",disp=\"keep\",bkptno=\"1\",frame={"
                         "addr=\"0x400d1a2b\",func=\"app_main\",args=[],file=\"main.c\","
                         "fullname=\"C:\\\\fw\\\\main.c\",line=\"42\",arch=\"xtensa\"},"
                         "thread-id=\"1\",stopped-threads=\"all\"\n(gdb)"
                      << std::endl;
        } else {
            std::cout << token << "^done\n(gdb)" << std::endl;
        }
    }
    append_line(record, "input closed");
    return 0;
}
