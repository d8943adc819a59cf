// Figures of the bridge besides the upload: a debug action's round trip against the same command
// sent straight to GDB/MI, the processor time of the bridge while a STEP_OVER waits for its
// breakpoint, a STEP_OVER that hits nothing until the poll bound and the time from that bound to
// the next answered action, the first-start installation of a payload shaped like the shipped one
// against `unzip -q`, and the time from start to listening.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zip.h>
#include <QProcess>
#include <QTemporaryDir>

#include "bridge_process.h"
#include "host_gdb.h"
#include "install/payload.h"
#include "messages.h"
#include "remote_target.h"
#include "ws_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

double since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string action(const std::string& text) {
    return R"({"type": "DEBUG_REQUEST", "action": ")" + text + R"("})";
}

// User plus system processor seconds of a process.
double cpu_seconds(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

constexpr int kRoundTrips = 200;
const char* const kCommand = "info registers pc";

// The command straight to GDB/MI: write the line, read until its result record and prompt.
double direct_round_trip(const fs::path& elf) {
    test_support::remote_server server(elf);
    QProcess gdb;
    gdb.start("gdb", {QString::fromStdString(elf.string()), "--interpreter=mi3", "-iex",
                      "set tcp auto-retry off"});
    gdb.waitForStarted();
    std::string pending;
    const auto exchange = [&](const std::string& line) {
        gdb.write((line + "\n").c_str());
        gdb.waitForBytesWritten();
        for (;;) {
            const auto done = pending.find("\n(gdb) \n", pending.find("\n^"));
            if (pending.find("\n^") != std::string::npos && done != std::string::npos) {
                pending.erase(0, done + 8);
                return;
            }
            gdb.waitForReadyRead(10000);
            pending += "\n" + gdb.readAll().toStdString();
        }
    };
    exchange("target extended-remote :3333");
    pending.clear();
    std::vector<double> times;
    for (int i = 0; i < kRoundTrips; ++i) {
        const auto start = clock_type::now();
        exchange(kCommand);
        times.push_back(since(start));
    }
    gdb.write("kill\nquit\n");
    gdb.waitForFinished(5000);
    return median(times);
}

struct bridge_figures {
    double round_trip = 0;
    double step_over_wall = 0;
    double step_over_cpu = 0;
};

bridge_figures through_the_bridge(const fs::path& elf) {
    bridge_figures f;
    test_support::bridge_process bridge;
    test_support::install_host_gdb(bridge.folder());
    test_support::remote_server server(elf);
    bridge.start_and_wait_listening();
    test_support::ws_client page;
    page.request(
        R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "main.elf", "encoded_content": ")" +
        test_support::base64_encode(test_support::read_file(elf)) + R"("}]})");
    std::vector<double> times;
    for (int i = 0; i < kRoundTrips; ++i) {
        const auto start = clock_type::now();
        page.request(action(kCommand));
        times.push_back(since(start));
    }
    f.round_trip = median(times);

    // tick() counts up every 10 ms from the program's start: a condition on the count makes a
    // wait of about 5 s. (An ignore count would make GDB report every skipped hit.)
    page.request(action("ADD_BREAKPOINT_loop.c:" + test_support::demo_line("TICK")));
    page.request(action("condition 1 counter >= 500"));
    const double cpu_before = cpu_seconds(bridge.pid());
    const auto start = clock_type::now();
    const std::string reply = page.request(action("STEP_OVER"));
    f.step_over_wall = since(start);
    f.step_over_cpu = cpu_seconds(bridge.pid()) - cpu_before;
    if (reply.find("Breakpoint Hit") == std::string::npos)
        std::fprintf(stderr, "STEP_OVER gave %s\n", reply.c_str());
    bridge.close();
    return f;
}

struct give_up_figures {
    double step_over_wall = 0;
    double step_over_cpu = 0;
    double bound_to_next_answer = 0;
    double action_on_running_target = 0;
    double halt_and_action = 0;  // median: an action after a typed background run
};

// A STEP_OVER that hits nothing on firmware that runs on (it waits for a trigger file that never
// comes): the reply at the poll bound, the bridge's processor time meanwhile, and the time from
// the bound to the answer of the action sent right after the reply (the target halted first).
// `as_users_run_it`: GDB behind a launcher (as its distributions ship it) and a "continue" typed
// before the STEP_OVER; then also the answer to a breakpoint added while the target runs.
give_up_figures after_the_bound(const fs::path& elf, bool as_users_run_it) {
    give_up_figures f;
    test_support::bridge_process bridge;
    if (as_users_run_it) {
        test_support::install_launched_gdb(bridge.folder());
    } else {
        test_support::install_host_gdb(bridge.folder());
    }
    test_support::remote_server server(
        elf, {QString::fromStdString((bridge.folder().parent_path() / "never").string())});
    bridge.start_and_wait_listening();
    test_support::ws_client page;
    page.request(
        R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "main.elf", "encoded_content": ")" +
        test_support::base64_encode(test_support::read_file(elf)) + R"("}]})");
    if (as_users_run_it)
        page.request(action("c"));
    const double cpu_before = cpu_seconds(bridge.pid());
    const auto start = clock_type::now();
    const std::string gave_up = page.request(action("STEP_OVER"));
    f.step_over_wall = since(start);
    f.step_over_cpu = cpu_seconds(bridge.pid()) - cpu_before;
    const std::string next = page.request(action(kCommand));
    const auto bound = start + std::chrono::seconds(30);
    f.bound_to_next_answer = std::chrono::duration<double>(clock_type::now() - bound).count();
    if (gave_up.find("Unable to process") == std::string::npos ||
        next.find("\"\"") == std::string::npos)
        std::fprintf(stderr, "STEP_OVER gave %s, then %s\n", gave_up.c_str(), next.c_str());
    if (as_users_run_it) {
        page.request(action("c"));
        const auto added = clock_type::now();
        const std::string reply = page.request(action("ADD_BREAKPOINT_main"));
        f.action_on_running_target = since(added);
        if (reply.find("Added breakpoint") == std::string::npos)
            std::fprintf(stderr, "ADD_BREAKPOINT on a running target gave %s\n", reply.c_str());
        // The halt through GDB: "-exec-interrupt", the stop, then the action itself.
        std::vector<double> halts;
        for (int i = 0; i < 20; ++i) {
            page.request(action("c&"));
            const auto asked = clock_type::now();
            const std::string answer = page.request(action(kCommand));
            halts.push_back(since(asked));
            if (answer.find("\"\"") == std::string::npos)
                std::fprintf(stderr, "an action on a running target gave %s\n", answer.c_str());
        }
        f.halt_and_action = median(halts);
    }
    bridge.close();
    return f;
}

// 1,089 files of about 14 MB under the two top-level folders, like the shipped archive: mostly
// small scripts and a few large programs, partly compressible.
void make_payload(const fs::path& archive) {
    std::mt19937 random(7);
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    std::vector<std::string> contents;
    std::size_t total = 0;
    const auto add = [&](const std::string& name, std::size_t size) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            content[i] = (i / 64) % 2 ? static_cast<char>(random()) : "openocd script "[i % 15];
        contents.push_back(std::move(content));
        zip_source_t* source =
            zip_source_buffer(zip, contents.back().data(), contents.back().size(), 0);
        zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        total += size;
    };
    contents.reserve(1089);
    for (int i = 0; i < 997; ++i)
        add("openocd-esp32/share/openocd/scripts/target/file" + std::to_string(i) + ".cfg",
            2000 + random() % 6000);
    add("openocd-esp32/bin/openocd.exe", 4'000'000);
    add("openocd-esp32/bin/zlib1.dll", 100'000);
    for (int i = 0; i < 89; ++i)
        add("xtensa-esp-elf-gdb/share/gdb/file" + std::to_string(i), 10'000 + random() % 30'000);
    add("xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb.exe", 3'000'000);
    zip_close(zip);
    std::printf("payload: %zu files, %.1f MB unpacked, %.1f MB archive\n", contents.size(),
                static_cast<double>(total) / 1e6,
                static_cast<double>(fs::file_size(archive)) / 1e6);
}

}  // namespace

int main() {
    QTemporaryDir scratch;
    const fs::path root = scratch.path().toStdString();

    // Installation of the payload against unzip.
    const fs::path archive = root / "dependencies.zip";
    make_payload(archive);
    std::vector<double> install, unzip;
    for (int i = 0; i < 3; ++i) {
        const fs::path a = root / ("install" + std::to_string(i)) / "dependencies";
        const auto start = clock_type::now();
        bridge::download_dependencies(a, archive);
        install.push_back(since(start));
        const fs::path b = root / ("unzip" + std::to_string(i));
        fs::create_directories(b);
        const auto start_unzip = clock_type::now();
        QProcess::execute("unzip", {"-q", QString::fromStdString(archive.string()), "-d",
                                    QString::fromStdString(b.string())});
        unzip.push_back(since(start_unzip));
    }

    // Start to listening.
    std::vector<double> listening;
    for (int i = 0; i < 5; ++i) {
        test_support::bridge_process bridge;
        const auto start = clock_type::now();
        bridge.start();
        while (!test_support::port_open("127.0.0.1", 8765) && since(start) < 10)
            std::this_thread::sleep_for(1ms);
        listening.push_back(since(start));
        bridge.close();
    }

    const fs::path elf = root / "build" / "main.elf";
    test_support::compile_demo_program(elf);
    const double direct = direct_round_trip(elf);
    const bridge_figures through = through_the_bridge(elf);
    const fs::path waiting_elf = root / "build" / "trigger.elf";
    test_support::compile_trigger_program(waiting_elf);
    const give_up_figures gave_up = after_the_bound(waiting_elf, false);
    const give_up_figures launched = after_the_bound(waiting_elf, true);

    std::printf("%-56s %10s\n", "figure", "value");
    std::printf("%-56s %10.3f\n", "debug action round trip via bridge (ms, median)",
                through.round_trip * 1000);
    std::printf("%-56s %10.3f\n", "same command straight to GDB/MI (ms, median)", direct * 1000);
    std::printf("%-56s %10.2f\n", "round trip bridge / GDB (goal <= 1.1, or +2 ms)",
                through.round_trip / direct);
    std::printf("%-56s %10.3f\n", "bridge - GDB (ms)", (through.round_trip - direct) * 1000);
    std::printf("%-56s %10.2f\n", "STEP_OVER waiting for its breakpoint (s)",
                through.step_over_wall);
    std::printf("%-56s %10.3f\n", "bridge CPU seconds during that wait (goal < 0.1)",
                through.step_over_cpu);
    std::printf("%-56s %10.2f\n", "STEP_OVER hitting nothing: reply after (s, bound 30)",
                gave_up.step_over_wall);
    std::printf("%-56s %10.3f\n", "bridge CPU seconds during that wait (goal < 0.1)",
                gave_up.step_over_cpu);
    std::printf("%-56s %10.1f\n", "bound to the next action's answer (ms)",
                gave_up.bound_to_next_answer * 1000);
    std::printf("%-56s %10.2f\n", "the same after a typed \"c\", GDB behind a launcher (s)",
                launched.step_over_wall);
    std::printf("%-56s %10.1f\n", "bound to the next action's answer (ms)",
                launched.bound_to_next_answer * 1000);
    std::printf("%-56s %10.1f\n", "ADD_BREAKPOINT on a running target: answer (ms)",
                launched.action_on_running_target * 1000);
    std::printf("%-56s %10.1f\n", "halt through GDB and an action, after c& (ms, median of 20)",
                launched.halt_and_action * 1000);
    std::printf("%-56s %10.3f\n", "payload install, 1,089 files (s, median of 3)", median(install));
    std::printf("%-56s %10.3f\n", "unzip -q of the same archive (s, median of 3)", median(unzip));
    std::printf("%-56s %10.2f\n", "install / unzip (goal <= 1.0)", median(install) / median(unzip));
    std::printf("%-56s %10.1f\n", "bridge start to listening (ms, median of 5, goal <= 200)",
                median(listening) * 1000);
    return 0;
}
