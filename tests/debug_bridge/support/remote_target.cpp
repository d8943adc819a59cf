#include "remote_target.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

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

void compile(const char* program, const char* source_name, const std::filesystem::path& elf,
             int lines_above = 0, int lines_below = 0) {
    std::filesystem::create_directories(elf.parent_path());
    const auto source = elf.parent_path() / source_name;
    {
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

remote_server::remote_server(const std::filesystem::path& program, const QStringList& arguments,
                             int port) {
    server_.setProcessChannelMode(QProcess::MergedChannels);
    server_.start("gdbserver", QStringList{"--once", "127.0.0.1:" + QString::number(port),
                                           QString::fromStdString(program.string())} +
                                   arguments);
    const std::string listening = "Listening on port " + std::to_string(port);
    std::string said;
    while (said.find(listening) == std::string::npos && server_.waitForReadyRead(10000)) {
        said += server_.readAll().toStdString();
    }
    if (said.find(listening) == std::string::npos) {
        throw std::runtime_error("gdbserver did not come up: " + said);
    }
}

remote_server::~remote_server() {
    // It ends by itself when GDB has gone, and takes the program with it.
    if (!server_.waitForFinished(5000)) {
        server_.kill();
        server_.waitForFinished();
    }
}

}  // namespace test_support
