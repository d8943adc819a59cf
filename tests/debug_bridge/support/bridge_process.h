#pragma once

// The real debug-bridge program run from a folder of its own, for tests.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QProcess>
#include <QTemporaryDir>

namespace test_support {

// The real debug-bridge program, started from a fresh program folder of its own.
class bridge_process {
  public:
    struct options {
        // Create an empty dependencies folder first, so that no payload is installed.
        bool skip_install = true;
        // Extra environment entries ("NAME=value").
        QStringList environment;
    };

    // Copies the program into a temporary program folder; prepare() may add files before start().
    bridge_process();
    explicit bridge_process(const options& opts);
    ~bridge_process();

    const std::filesystem::path& folder() const { return folder_; }
    void start();
    // Starts the program and waits until it listens on 127.0.0.1:8765.
    void start_and_wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the program to end by itself; returns its exit status, or -1 on a time-out or
    // crash.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Asks the program to close as its window's close button does (SIGTERM), returns the status.
    int close();
    bool running() const;
    qint64 pid() const;

    std::string output() const;  // standard output so far
    std::string errors() const;  // standard error so far
    // Waits until standard output holds `text`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

  private:
    options opts_;
    QTemporaryDir dir_;
    std::filesystem::path folder_;
    std::unique_ptr<QProcess> process_;
};

// Live (not zombie) child processes of `parent`, from /proc.
std::vector<long> child_pids(long parent);
bool process_alive(long pid);
// What the descriptors of `pid` from `lowest_fd` up refer to, from /proc ("socket:[4711]",
// "pipe:[42]", a path). An inherited descriptor refers to the same thing as the parent's.
std::vector<std::string> open_files(long pid, int lowest_fd = 0);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace test_support
