// Uploads a 64 MiB image through the real bridge as one WebSocket message and compares it with
// Python's json and base64 modules doing the same parse, decode and write.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <QProcess>

#include "bridge_process.h"
#include "host_gdb.h"
#include "messages.h"
#include "ws_client.h"

namespace fs = std::filesystem;

namespace {

long status_kib(qint64 pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field))
            return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

}  // namespace

int main() {
    constexpr std::size_t kImageBytes = 64u << 20;
    std::mt19937_64 random(42);
    std::string image(kImageBytes, '\0');
    for (std::size_t i = 0; i < image.size(); i += 8) {
        const auto v = random();
        std::memcpy(&image[i], &v, 8);
    }
    const std::string message =
        R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "main.elf", "encoded_content": ")" +
        test_support::base64_encode(image) + R"("}]})";

    test_support::bridge_process bridge;
    test_support::install_host_gdb(bridge.folder());
    bridge.start_and_wait_listening();
    test_support::ws_client client;
    // The first transfer starts GDB (5 s); the measured one comes after it.
    client.request(
        R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "warm.bin", "encoded_content": "AA=="}]})");
    const long rss_before = status_kib(bridge.pid(), "VmRSS:");
    const long committed_before = status_kib(bridge.pid(), "VmData:");

    const auto start = std::chrono::steady_clock::now();
    const std::string reply = client.request(message);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak_kib = status_kib(bridge.pid(), "VmHWM:");
    // What the bridge keeps once the upload is over: its buffers go back after a large message,
    // right after the reply has been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_after = status_kib(bridge.pid(), "VmRSS:");
    const long committed_after = status_kib(bridge.pid(), "VmData:");
    const bool stored = test_support::read_file(bridge.folder() / "debug" / "main.elf") == image;

    const fs::path message_file = bridge.folder().parent_path() / "message.json";
    test_support::write_file(message_file, message);
    QProcess python;
    python.start(
        "python3",
        {BASELINE_SCRIPT, QString::fromStdString(message_file.string()),
         QString::fromStdString((bridge.folder().parent_path() / "baseline.bin").string())});
    python.waitForFinished(-1);
    const double baseline = python.readAllStandardOutput().trimmed().toDouble();

    const double mib = static_cast<double>(kImageBytes) / (1 << 20);
    const double message_mib = static_cast<double>(message.size()) / (1 << 20);
    std::printf("reply: %s (file stored intact: %s)\n", reply.c_str(), stored ? "yes" : "NO");
    std::printf("%-44s %10s\n", "figure", "value");
    std::printf("%-44s %10.3f\n", "bridge: send to reply (s)", seconds);
    std::printf("%-44s %10.1f\n", "bridge: file content MiB/s", mib / seconds);
    std::printf("%-44s %10.3f\n", "python json+base64 baseline (s)", baseline);
    std::printf("%-44s %10.1f\n", "baseline MiB/s", mib / baseline);
    std::printf("%-44s %10.2f\n", "bridge time / baseline time (goal <= 0.75)", seconds / baseline);
    std::printf("%-44s %10.1f\n", "message size (MiB)", message_mib);
    std::printf("%-44s %10.1f\n", "bridge resident before upload (MiB)", rss_before / 1024.0);
    std::printf("%-44s %10.1f\n", "bridge peak resident (MiB)", peak_kib / 1024.0);
    std::printf("%-44s %10.2f\n", "peak resident / message (goal <= 2.5)",
                peak_kib / 1024.0 / message_mib);
    std::printf("%-44s %10.2f\n", "(peak - before) / message",
                (peak_kib - rss_before) / 1024.0 / message_mib);
    std::printf("%-44s %10.1f\n", "bridge resident after upload (MiB)", rss_after / 1024.0);
    std::printf("%-44s %10.1f\n", "bridge committed before upload (MiB)",
                committed_before / 1024.0);
    std::printf("%-44s %10.1f\n", "bridge committed after upload (MiB)", committed_after / 1024.0);
    bridge.close();
    return stored ? 0 : 1;
}
