// Stands in for the GDB launcher of a real payload (bin/xtensa-esp32-elf-gdb.exe) in the Windows
// run, doing what makes that launcher hard to drive: it works in the ANSI code page (main's
// arguments, GetModuleFileNameA, a child command line built as text, CreateProcessA), asks Python
// for its version first, starts the GDB beside itself inheriting handles and console, ignores
// Ctrl-C itself and hands on the child's exit code. The real launcher puts --mcpu=esp32 in front
// of the arguments; the host's GDB in the test would refuse it, so it is left out.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// "3.11" when a Python answers; empty otherwise (Wine has none).
std::string python_version() {
    FILE* python =
        _popen("python -c \"import sys; print('%d.%d' % sys.version_info[:2])\" 2>NUL", "r");
    if (python == nullptr)
        return {};
    char answer[64] = {};
    if (std::fgets(answer, sizeof answer, python) == nullptr)
        answer[0] = '\0';
    _pclose(python);
    answer[std::strcspn(answer, "\r\n")] = '\0';
    return answer;
}

std::string own_folder() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string self(path, length < MAX_PATH ? length : 0);
    return self.substr(0, self.find_last_of('\\'));
}

// xtensa-esp-elf-gdb-<python version>.exe beside the launcher when there is one, else the one
// without Python.
std::string child_program() {
    const std::string folder = own_folder();
    const std::string version = python_version();
    if (!version.empty()) {
        const std::string with_python = folder + "\\xtensa-esp-elf-gdb-" + version + ".exe";
        if (GetFileAttributesA(with_python.c_str()) != INVALID_FILE_ATTRIBUTES)
            return with_python;
    }
    return folder + "\\xtensa-esp-elf-gdb-no-python.exe";
}

// "<child>" "arg1" "arg2" ...: every argument in quotes, nothing escaped.
std::string child_command_line(const std::string& child, int argc, char** argv) {
    std::string line = "\"" + child + "\"";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mcpu=esp32") != 0)
            line += " \"" + std::string(argv[i]) + "\"";
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string child = child_program();
    std::string line = child_command_line(child, argc, argv);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started)) {
        std::fprintf(stderr, "launcher: cannot start %s (error %lu)\n", child.c_str(),
                     GetLastError());
        return 1;
    }
    // Only now: the child must not inherit "Ctrl-C ignored".
    SetConsoleCtrlHandler(nullptr, TRUE);
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(started.hProcess, &status);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return static_cast<int>(status);
}
