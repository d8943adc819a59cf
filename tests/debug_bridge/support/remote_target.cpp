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

std::string demo_line(const char* marker) {
    std::istringstream source(DEMO_PROGRAM);
    int number = 1;
    for (std::string line; std::getline(source, line); ++number) {
        if (line.find(marker) != std::string::npos)
            return std::to_string(number);
    }
    throw std::logic_error(std::string("no line marked ") + marker);
}

void compile_demo_program(const std::filesystem::path& elf) {
    std::filesystem::create_directories(elf.parent_path());
    const auto source = elf.parent_path() / "loop.c";
    std::ofstream(source) << DEMO_PROGRAM;
    QProcess compiler;
    compiler.setProcessChannelMode(QProcess::ForwardedChannels);
    compiler.start("cc", {"-g", "-O0", "-o", QString::fromStdString(elf.string()),
                          QString::fromStdString(source.string())});
    if (!compiler.waitForFinished(60000) || compiler.exitCode() != 0) {
        throw std::runtime_error("cannot compile the demo program");
    }
}

remote_server::remote_server(const std::filesystem::path& program) {
    server_.setProcessChannelMode(QProcess::MergedChannels);
    server_.start("gdbserver",
                  {"--once", "127.0.0.1:3333", QString::fromStdString(program.string())});
    std::string said;
    while (said.find("Listening on port 3333") == std::string::npos &&
           server_.waitForReadyRead(10000)) {
        said += server_.readAll().toStdString();
    }
    if (said.find("Listening on port 3333") == std::string::npos) {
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
