#pragma once

#include <filesystem>
#include <string>

#include <QProcess>

namespace test_support {

// A small program for the host, standing in for firmware: a loop that calls tick() every 10 ms
// and late() every half second, and never calls never_called().
extern const char* const DEMO_PROGRAM;

// The source line that holds `marker` (TICK, LATE or NEVER) in DEMO_PROGRAM, as text.
std::string demo_line(const char* marker);

// Compiles DEMO_PROGRAM with debug information into `elf` (its source lands beside it as loop.c).
void compile_demo_program(const std::filesystem::path& elf);

// gdbserver on 127.0.0.1:3333 for one connection, standing in for the on-chip debugger server,
// with `program` started under it.
class remote_server {
  public:
    explicit remote_server(const std::filesystem::path& program);
    ~remote_server();

  private:
    QProcess server_;
};

}  // namespace test_support
