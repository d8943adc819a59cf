/*
 * Runs the bridge program as a child process in a temporary folder and reads process facts from
 * /proc for the tests. The constructor lays out the folder, start() launches the copy there with
 * its output sent to two files beside the program folder, and the waiting methods poll those
 * files, the port or the process state. Since output goes through files, it can still be read
 * after the program has ended. start() has to come before anything that needs a live process;
 * until then the status is -1 and the pid 0.
 */
#include "bridge_process.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <QProcessEnvironment>

#include "ws_client.h"

#ifndef _WIN32
#include <csignal>
#endif

namespace test_support {

namespace fs = std::filesystem;

// Lists processes by the numeric folder names in /proc and keeps those whose stat line names
// `parent` as the parent. Only direct children are found, not grandchildren. A process that ends
// during the walk leaves an empty line and is passed over.
std::vector<long> child_pids(long parent) {
    std::vector<long> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or a ")", so the
        // fields are counted from the last one. In "71 (a) b) S 12" the scan starts after "b)" and
        // reads state S and parent 12.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z') {
            children.push_back(std::stol(name));
        }
    }
    return children;
}

// A process without a readable stat file counts as gone, and so does a zombie, which has ended but
// was not yet waited for. The state letter stands two places after the closing parenthesis.
bool process_alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line[close + 2] != 'Z';
}

// A process whose fd folder cannot be opened gives an empty list, because the error code keeps the
// iterator from throwing. A descriptor closed during the walk yields an empty link target and is
// left out. Passing 3 as `lowest_fd` skips the standard streams.
std::vector<std::string> open_files(long pid, int lowest_fd) {
    std::vector<std::string> targets;
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        if (std::stoi(entry.path().filename().string()) < lowest_fd)
            continue;
        const auto target = fs::read_symlink(entry.path(), ignored);
        if (!target.empty())
            targets.push_back(target.string());
    }
    return targets;
}

// A file that does not exist reads as an empty string, so output() and errors() can be polled
// before the files are there.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bridge_process::bridge_process() : bridge_process(options{}) {}

bridge_process::bridge_process(const options& opts) : opts_(opts) {
    if (!dir_.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    folder_ = fs::path(dir_.path().toStdString()) / "program";
    fs::create_directories(folder_);
    const fs::path binary = BRIDGE_BINARY;
    std::error_code ec;
    // The program finds its folders next to its own file, so it needs a copy of its own here.
    fs::create_hard_link(binary, folder_ / binary.filename(), ec);
    if (ec)
        fs::copy_file(binary, folder_ / binary.filename());
    if (opts_.skip_install)
        fs::create_directories(folder_ / "dependencies");
}

// Tries an orderly close first, which may take 20 seconds, and kills only a program that is still
// running after it.
bridge_process::~bridge_process() {
    if (running()) {
        close();
        if (running()) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
}

void bridge_process::start() {
    process_ = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Splits at the first "=", so "A=b=c" sets A to "b=c". These entries come after the platform
    // setting and can replace it.
    for (const QString& entry : opts_.environment) {
        const auto eq = entry.indexOf('=');
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    process_->setProcessEnvironment(env);
    process_->setWorkingDirectory(QString::fromStdString(folder_.string()));
    process_->setStandardOutputFile(
        QString::fromStdString((folder_.parent_path() / "stdout.txt").string()));
    process_->setStandardErrorFile(
        QString::fromStdString((folder_.parent_path() / "stderr.txt").string()));
    process_->start(QString::fromStdString((folder_ / fs::path(BRIDGE_BINARY).filename()).string()),
                    {});
    if (!process_->waitForStarted(10000))
        throw std::runtime_error("debug-bridge did not start");
}

// Polls every 20 ms until the port answers. An early end, a reported listening failure or the
// time-out throws with the program's standard error in the message.
void bridge_process::start_and_wait_listening(std::chrono::milliseconds timeout) {
    start();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running())
            throw std::runtime_error("debug-bridge ended early: " + errors());
        // Another bridge on the port would answer in this one's place.
        if (errors().find("cannot listen") != std::string::npos) {
            throw std::runtime_error("port 8765 is taken by another program: " + errors());
        }
        if (port_open("127.0.0.1", 8765)) {
            // The listener may be another program's: give a failing start the moment to say so.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (errors().find("cannot listen") != std::string::npos) {
                throw std::runtime_error("port 8765 is taken by another program: " + errors());
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("debug-bridge does not listen on 8765: " + errors());
}

// A program that has already ended skips the wait, as waitForFinished would return false for it
// and look like a time-out.
int bridge_process::wait_exit(std::chrono::milliseconds timeout) {
    if (!process_)
        return -1;
    if (process_->state() != QProcess::NotRunning &&
        !process_->waitForFinished(static_cast<int>(timeout.count()))) {
        return -1;
    }
    if (process_->exitStatus() != QProcess::NormalExit)
        return -1;
    return process_->exitCode();
}

// For a program that has already ended this returns the status it left; one that was never started
// gives -1.
int bridge_process::close() {
    if (!running())
        return wait_exit(std::chrono::milliseconds(0));
#ifndef _WIN32
    ::kill(static_cast<pid_t>(process_->processId()), SIGTERM);
#else
    process_->terminate();
#endif
    return wait_exit(std::chrono::seconds(20));
}

bool bridge_process::running() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

qint64 bridge_process::pid() const {
    return process_ ? process_->processId() : 0;
}

std::string bridge_process::output() const {
    return read_file(folder_.parent_path() / "stdout.txt");
}

std::string bridge_process::errors() const {
    return read_file(folder_.parent_path() / "stderr.txt");
}

// Checks before it sleeps, so even a zero time-out looks once. The whole output is searched each
// time, so text printed before the call counts too.
bool bridge_process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (output().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace test_support
