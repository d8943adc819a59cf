/*
 * Gives tests a real debugging target: it compiles small C programs, serves them through gdbserver
 * and cleans up their processes. GDB connects either to gdbserver itself or to a Python relay in
 * front of it, which logs events to one file and takes orders from another. Both files live in the
 * server object's temporary folder, so they vanish with it. Tests find breakpoint lines by the
 * markers in the program texts, so text and line numbers cannot drift apart.
 */
#include "remote_target.h"

#include <signal.h>
#include <csignal>

#include <chrono>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

// Calls tick() in each round and late() in every fiftieth, about twice a second, for 30 seconds or
// more. never_called() is compiled but not reached, as the counter only grows, to 3120 at the end.
const char* const DEMO_PROGRAM = R"(#include <unistd.h>
static volatile int counter;
static void tick(void) {
    counter++; /* TICK */
}
static void late(void) {
    counter += 2; /* LATE */
}
static void never_called(void) {
    counter = 0; /* NEVER */
}
int main(void) {
    for (int i = 0; i < 3000; i++) {
        tick();
        if (i % 50 == 49) late();
        if (counter < 0) never_called();
        usleep(10000);
    }
    return 0;
}
)";

// Polls every 10 ms for the file named by its first argument and deletes it before acting, so one
// file sets off one action. The second argument picks a crash, an exit with status 3 or, by
// default, triggered(). `nowhere` is static and so starts as null, which makes the write in
// crash() fault. Without "crash" or "exit" the loop does not end by itself.
const char* const TRIGGER_PROGRAM = R"(#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static volatile int presses;
static int *volatile nowhere;
static void triggered(void) {
    presses++; /* TRIGGERED */
}
static void crash(void) {
    *nowhere = presses; /* CRASH */
}
int main(int argc, char **argv) {
    const char *mode = argc > 2 ? argv[2] : "";
    for (;;) {
        if (argc > 1 && access(argv[1], F_OK) == 0) {
            unlink(argv[1]);
            if (strcmp(mode, "crash") == 0) crash();
            if (strcmp(mode, "exit") == 0) exit(3);
            triggered();
        }
        usleep(10000);
    }
}
)";

namespace {

std::string line_of(const char* program, const char* marker, int lines_above = 0) {
    std::istringstream source(program);
    int number = 1 + lines_above;
    for (std::string line; std::getline(source, line); ++number) {
        if (line.find(marker) != std::string::npos)
            return std::to_string(number);
    }
    throw std::logic_error(std::string("no line marked ") + marker);
}

// Writes the source beside the ELF file and builds it with debug information and without
// optimization, so that lines map plainly to code. Lines added above shift the marked ones; lines
// added below change the file but not their numbers.
void compile(const char* program, const char* source_name, const std::filesystem::path& elf,
             int lines_above = 0, int lines_below = 0) {
    std::filesystem::create_directories(elf.parent_path());
    const auto source = elf.parent_path() / source_name;
    {
        // The inner block closes the file, and so writes it out in full, before the compiler reads
        // it.
        std::ofstream file(source);
        for (int i = 0; i < lines_above; ++i)
            file << "/* a line added to the code */\n";
        file << program;
        for (int i = 0; i < lines_below; ++i)
            file << "/* a line added to the code */\n";
    }
    QProcess compiler;
    compiler.setProcessChannelMode(QProcess::ForwardedChannels);
    compiler.start("cc", {"-g", "-O0", "-o", QString::fromStdString(elf.string()),
                          QString::fromStdString(source.string())});
    if (!compiler.waitForFinished(60000) || compiler.exitCode() != 0) {
        throw std::runtime_error(std::string("cannot compile ") + source_name);
    }
}

}  // namespace

std::string demo_line(const char* marker) {
    return line_of(DEMO_PROGRAM, marker);
}

std::string trigger_line(const char* marker, int lines_above) {
    return line_of(TRIGGER_PROGRAM, marker, lines_above);
}

void compile_demo_program(const std::filesystem::path& elf) {
    compile(DEMO_PROGRAM, "loop.c", elf);
}

void compile_trigger_program(const std::filesystem::path& elf, int lines_above, int lines_below) {
    compile(TRIGGER_PROGRAM, "trigger.c", elf, lines_above, lines_below);
}

namespace {

// Starts `process` and waits until it says "Listening on port N", as gdbserver and the relay do;
// returns N.
int start_listening(QProcess& process, const QString& program, const QStringList& arguments) {
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    static const std::regex listening(R"(Listening on port (\d+)\n)");
    std::string said;
    std::smatch found;
    // Output may arrive in pieces, so it is gathered until the whole line is there. The pattern
    // includes the line end, as otherwise "port 51" could match while "23" is still on its way.
    // The 10 seconds apply to each wait, not to the whole start. `found` points into `said`, which
    // must stay unchanged after a match.
    while (!std::regex_search(said, found, listening) && process.waitForReadyRead(10000)) {
        said += process.readAll().toStdString();
    }
    if (found.empty()) {
        throw std::runtime_error(program.toStdString() + " did not come up: " + said);
    }
    return std::stoi(found[1].str());
}

void end(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
    }
}

}  // namespace

// A plain server listens on `port` itself. Otherwise gdbserver gets port 0, takes a free port and
// reports its number, and the relay listens on `port` and is told that number. Hence gdbserver has
// to be up first. In both cases port_ is the port GDB should connect to.
remote_server::remote_server(const std::filesystem::path& program, const QStringList& arguments,
                             int port, server_kind kind, const QStringList& relay_options)
    : relayed_(kind != server_kind::plain_gdbserver), program_(program) {
    const auto serve = [&](int server_port) {
        return start_listening(server_, "gdbserver",
                               QStringList{"--once", "127.0.0.1:" + QString::number(server_port),
                                           QString::fromStdString(program.string())} +
                                   arguments);
    };
    if (!relayed_) {
        port_ = serve(port);
        return;
    }
    if (!folder_.isValid())
        throw std::runtime_error("no temporary folder for the debugger server's events");
    const int server_port = serve(0);
    // Python's -u turns off output buffering, so the "Listening" line arrives at once and not when
    // a buffer fills.
    QStringList relay_arguments{"-u",
                                DEBUG_SERVER_SCRIPT,
                                QString::number(port),
                                QString::number(server_port),
                                "--events",
                                QString::fromStdString(events_file().string()),
                                "--control",
                                QString::fromStdString(control_file().string())};
    if (kind == server_kind::refuses_reset)
        relay_arguments << "--refuse-reset";
    relay_arguments << relay_options;
    try {
        // If the constructor throws, the destructor's body does not run, so the processes started
        // so far are ended in the handler.
        port_ = start_listening(relay_, "python3", relay_arguments);
    } catch (...) {
        end(relay_);
        server_.kill();
        server_.waitForFinished();
        throw;
    }
}

remote_server::~remote_server() {
    // gdbserver ends by itself when GDB has gone (the relay then closes its side), and takes the
    // program with it unless GDB detached from it; the relay serves until it is ended.
    server_.waitForFinished(5000);
    end(relay_);
    // waitForFinished also returns false for a process that is not running, so the state is asked
    // first.
    if (server_.state() != QProcess::NotRunning && !server_.waitForFinished(1000)) {
        server_.kill();
        server_.waitForFinished();
    }
    kill_program();
}

// Ends everything at once, without the time the destructor gives gdbserver to finish by itself.
void remote_server::stop() {
    end(relay_);
    server_.kill();
    server_.waitForFinished();
    kill_program();
}

void remote_server::kill_program() {
    kill_program_processes(program_);
}

// A program that GDB detached from runs on after its gdbserver has ended.
void kill_program_processes(const std::filesystem::path& program) {
    std::error_code ignored;
    const auto running = std::filesystem::canonical(program, ignored);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path() / "exe", unreadable) == running)
            ::kill(std::stoi(pid), SIGKILL);
    }
}

// The empty path for a plain server makes events() return an empty list, since no file can be
// opened under it.
std::filesystem::path remote_server::events_file() const {
    if (!relayed_)
        return {};
    return std::filesystem::path(folder_.path().toStdString()) / "events.log";
}

std::filesystem::path remote_server::control_file() const {
    return std::filesystem::path(folder_.path().toStdString()) / "control.json";
}

void remote_server::control(const std::string& json_object) {
    if (!relayed_)
        throw std::logic_error("plain gdbserver has no control file");
    // Written beside it and moved over it: the relay never reads half a file.
    const auto part = control_file().string() + ".part";
    {
        std::ofstream file(part, std::ios::trunc);
        file << json_object;
        // Flushing shows a failed write before the rename, so an incomplete file does not replace
        // the current one.
        if (!file.flush())
            throw std::runtime_error("cannot write " + part);
    }
    std::filesystem::rename(part, control_file());
    // The relay looks at the file every 50 ms while it serves: what comes next meets the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// Sends a point in time, not a duration, on the system clock, which another process can compare
// with its own. At 1000.25 seconds a hang of 2 gives {"hang_until": 1002.250}. Fixed notation
// matters, as the stream's default would round today's epoch seconds to six digits. The pause
// inside control() already counts towards the hang.
void remote_server::hang_for(double seconds) {
    const std::chrono::duration<double> since_epoch =
        std::chrono::system_clock::now().time_since_epoch();
    std::ostringstream json;
    json << std::fixed << std::setprecision(3) << R"({"hang_until": )"
         << since_epoch.count() + seconds << "}";
    control(json.str());
}

std::vector<std::string> remote_server::events() const {
    std::vector<std::string> lines;
    std::ifstream file(events_file());
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace test_support
