#pragma once

#include <filesystem>
#include <string>

#include <QProcess>
#include <QStringList>

namespace test_support {

// A small program for the host, standing in for firmware: a loop that calls tick() every 10 ms
// and late() every half second, and never calls never_called().
extern const char* const DEMO_PROGRAM;

// A program standing in for firmware that runs until a person acts: it loops until the file
// named by its first argument appears, removes it and calls triggered(); with the second
// argument "crash" it crashes there instead (SIGSEGV), with "exit" it exits with status 3.
extern const char* const TRIGGER_PROGRAM;

// The source line that holds `marker` (TICK, LATE or NEVER) in DEMO_PROGRAM, as text.
std::string demo_line(const char* marker);
// The source line that holds `marker` (TRIGGERED, CRASH) in TRIGGER_PROGRAM, as text, with
// `lines_above` comment lines added on top of the source.
std::string trigger_line(const char* marker, int lines_above = 0);

// Compiles DEMO_PROGRAM with debug information into `elf` (its source lands beside it as loop.c).
void compile_demo_program(const std::filesystem::path& elf);
// Compiles TRIGGER_PROGRAM likewise (source trigger.c). With `lines_above` comment lines on top
// of the source: a rebuild whose machine code is the same and whose line numbers have moved;
// `lines_below` at its end keep a build of the same size with the line numbers in place.
void compile_trigger_program(const std::filesystem::path& elf, int lines_above = 0,
                             int lines_below = 0);

// gdbserver on 127.0.0.1:`port` for one connection, standing in for the on-chip debugger
// server, with `program` started under it with `arguments`.
class remote_server {
  public:
    explicit remote_server(const std::filesystem::path& program, const QStringList& arguments = {},
                           int port = 3333);
    ~remote_server();

  private:
    QProcess server_;
};

}  // namespace test_support
