// Uploads images of a table of sizes (64 MiB, 4 MiB) through the real bridge, each as one
// WebSocket message, and compares them with Python's json and base64 modules doing the same
// parse, decode and write. The peak resident size is measured per upload: the kernel's high-water
// mark is reset before each one. The image is not named main.elf, so that what is measured is the
// upload alone, not GDB loading (and refusing) random bytes as a new image. Then messages with a
// 64 MiB text that is no file content (an unknown member, the action), which the bridge refuses
// once the text passes its bound: their peak growth shows that the rest is not held.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QProcess>

#include "bridge_process.h"
#include "host_gdb.h"
#include "messages.h"
#include "ws_client.h"

namespace fs = std::filesystem;

namespace {

// Where the long text of a message stands.
enum class text_kind { file_content, unknown_member, action };

struct upload_size {
    const char* name;
    text_kind kind;
    std::size_t bytes;  // of the image, or of the text that is no file content
    int repetitions;    // the times are medians over these; small uploads vary more
};

constexpr upload_size kSizes[] = {
    {"64 MiB image", text_kind::file_content, 64u << 20, 3},
    {"4 MiB image", text_kind::file_content, 4u << 20, 9},
    {"64 MiB unknown member", text_kind::unknown_member, 64u << 20, 3},
    {"64 MiB action", text_kind::action, 64u << 20, 3},
};

std::string message_for(const upload_size& size, const std::string& image) {
    const std::string text(size.bytes, 'a');
    switch (size.kind) {
        case text_kind::unknown_member:
            return R"({"type": "FILE_TRANSFER", "note": ")" + text +
                   R"(", "filebuffers": [{"filename": "image.bin", "encoded_content": "AAAA"}]})";
        case text_kind::action:
            return R"({"type": "DEBUG_REQUEST", "action": ")" + text + "\"}";
        case text_kind::file_content:
            break;
    }
    return R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "image.bin", "encoded_content": ")" +
           test_support::base64_encode(image) + R"("}]})";
}

long status_kib(qint64 pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field))
            return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

// Starts the high-water mark of the resident size afresh (Linux 4.0 and later).
void reset_peak(qint64 pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string random_image(std::size_t bytes) {
    std::mt19937_64 random(42);
    std::string image(bytes, '\0');
    for (std::size_t i = 0; i < image.size(); i += 8) {
        const auto v = random();
        std::memcpy(&image[i], &v, 8);
    }
    return image;
}

// Python's time for the same message, median of a few runs.
double baseline_seconds(const fs::path& scratch, const std::string& message) {
    const fs::path message_file = scratch / "message.json";
    test_support::write_file(message_file, message);
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        QProcess python;
        python.start("python3", {BASELINE_SCRIPT, QString::fromStdString(message_file.string()),
                                 QString::fromStdString((scratch / "baseline.bin").string())});
        python.waitForFinished(-1);
        times.push_back(python.readAllStandardOutput().trimmed().toDouble());
    }
    fs::remove(message_file);
    fs::remove(scratch / "baseline.bin");
    return median(times);
}

void print_figure(const char* label, double value, const char* format = "%-48s %10.3f\n") {
    std::printf(format, label, value);
}

void print_growth(double message_mib, long rss_before, long growth_kib, long rss_after) {
    print_figure("message size (MiB)", message_mib, "%-48s %10.1f\n");
    print_figure("bridge resident before upload (MiB)", rss_before / 1024.0, "%-48s %10.1f\n");
    print_figure("peak resident growth during upload (MiB)", growth_kib / 1024.0, "%-48s %10.1f\n");
    print_figure("peak growth / message (goal <= 0.25)", growth_kib / 1024.0 / message_mib,
                 "%-48s %10.2f\n");
    print_figure("bridge resident after uploads (MiB)", rss_after / 1024.0, "%-48s %10.1f\n");
}

// Uploads one size and prints its figures; returns whether every upload was stored intact (a text
// that is no file content: whether the message was refused).
bool bench_size(const upload_size& size, test_support::bridge_process& bridge,
                test_support::ws_client& client) {
    const bool content = size.kind == text_kind::file_content;
    const std::string image = content ? random_image(size.bytes) : std::string();
    const std::string message = message_for(size, image);
    std::vector<double> times;
    long growth_kib = 0;
    long rss_before = 0;
    bool stored = true;
    std::string reply;
    for (int i = 0; i < size.repetitions; ++i) {
        rss_before = status_kib(bridge.pid(), "VmRSS:");
        reset_peak(bridge.pid());
        const auto start = std::chrono::steady_clock::now();
        reply = client.request(message);
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        growth_kib = std::max(growth_kib, status_kib(bridge.pid(), "VmHWM:") - rss_before);
        stored =
            stored &&
            (!content || test_support::read_file(bridge.folder() / "debug" / "image.bin") == image);
        // Buffers go back right after the reply; the next upload starts from there.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const long rss_after = status_kib(bridge.pid(), "VmRSS:");
    const double seconds = median(times);
    const double mib = static_cast<double>(size.bytes) / (1 << 20);
    const double message_mib = static_cast<double>(message.size()) / (1 << 20);

    std::printf("### %s, %d uploads\n", size.name, size.repetitions);
    if (content)
        std::printf("reply: %s (file stored intact: %s)\n", reply.c_str(), stored ? "yes" : "NO");
    else
        std::printf("reply: %s\n", reply.c_str());
    std::printf("%-48s %10s\n", "figure", "value");
    print_figure("bridge: send to reply (s, median)", seconds);
    print_growth(message_mib, rss_before, growth_kib, rss_after);
    if (!content)
        return reply == test_support::GENERIC_ERROR_REPLY;
    const double baseline = baseline_seconds(bridge.folder().parent_path(), message);
    print_figure("bridge: file content MiB/s", mib / seconds, "%-48s %10.1f\n");
    print_figure("python json+base64 baseline (s, median of 3)", baseline);
    print_figure("baseline MiB/s", mib / baseline, "%-48s %10.1f\n");
    print_figure("bridge time / baseline time (goal <= 0.6)", seconds / baseline, "%-48s %10.2f\n");
    return stored;
}

}  // namespace

int main() {
    test_support::bridge_process bridge;
    test_support::install_host_gdb(bridge.folder());
    bridge.start_and_wait_listening();
    test_support::ws_client client;
    // The first transfer starts GDB (5 s); the measured ones come after it.
    client.request(
        R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "warm.bin", "encoded_content": "AA=="}]})");
    bool stored = true;
    for (const upload_size& size : kSizes) {
        stored = bench_size(size, bridge, client) && stored;
        std::printf("\n");
    }
    bridge.close();
    return stored ? 0 : 1;
}
