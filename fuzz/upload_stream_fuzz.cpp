// A text message received in pieces of random sizes, its long file contents spooled to temporary
// files as they arrive, against the same message handled whole: the same reply, the same failure
// told, the same files in the debug folder, and no temporary file left. A message abandoned part
// way leaves no trace at all.
//
// Input: one byte for the spooling threshold and the bound for text that is no file content, one
// for the piece sizes, then the message. The bridge's program folder is a fresh temporary folder
// without GDB, as in handle_message_fuzz.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "base/paths.h"
#include "browser_connection/browser_connection.h"
#include "browser_connection/text_limit.h"
#include "debugger_connection/debugger_connection.h"

namespace fs = std::filesystem;

namespace {

fs::path program;
std::optional<std::string> last_failure;

struct outcome {
    std::string reply;
    std::optional<std::string> failure;
    bool folder = false;
    std::map<std::string, std::string> files;

    bool operator==(const outcome&) const = default;
};

std::string read_all(const fs::path& path) {
    std::string content;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            content.append(buffer, n);
        std::fclose(f);
    }
    return content;
}

std::string shown(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        char hex[8];
        if (c < 0x20 || c >= 0x7f) {
            std::snprintf(hex, sizeof hex, "<%02x>", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// What the message left, after which the debug folder goes for the next run.
outcome observe(std::string reply) {
    const fs::path debug = program / "debug";
    outcome o{std::move(reply), last_failure, fs::exists(debug), {}};
    if (o.folder) {
        // A temporary file left behind shows as a file the whole message did not make.
        for (const auto& entry : fs::directory_iterator(debug))
            o.files[entry.path().filename().string()] = read_all(entry.path());
    }
    fs::remove_all(debug);
    last_failure.reset();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/upload_stream_fuzz.XXXXXX";
    if (!::mkdtemp(pattern))
        std::abort();
    program = pattern;
    bridge::set_program_folder(program);
    bridge::set_gdb_start_delay(std::chrono::milliseconds(0));
    bridge::set_outcome_listener(
        [](const std::optional<std::string>& failure) { last_failure = failure; });
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    std::atexit([] { fs::remove_all(program); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::size_t threshold = 1 + data[0] % 64;
    std::minstd_rand piece_sizes(data[1]);
    // Small enough that texts pass it, whole and in pieces alike.
    bridge::set_text_limit(8 + data[0] / 2);
    const std::string message(reinterpret_cast<const char*>(data) + 2, size - 2);

    const outcome whole = observe(bridge::handle_message(message, false));

    auto stream = bridge::begin_command_message(false, threshold);
    for (std::size_t at = 0; at < message.size();) {
        const std::size_t piece =
            std::min<std::size_t>(1 + piece_sizes() % 16, message.size() - at);
        stream->piece(message.data() + at, piece);
        at += piece;
    }
    if (const outcome pieces = observe(stream->finish()); !(pieces == whole)) {
        std::fprintf(
            stderr, "whole: %s | %s | folder %d files %zu\npieces: %s | %s | folder %d files %zu\n",
            whole.reply.c_str(), shown(whole.failure.value_or("-")).c_str(), whole.folder,
            whole.files.size(), pieces.reply.c_str(), shown(pieces.failure.value_or("-")).c_str(),
            pieces.folder, pieces.files.size());
        std::abort();
    }

    // Cut off half way: nothing is acted on, and nothing is left.
    stream = bridge::begin_command_message(false, threshold);
    stream->piece(message.data(), message.size() / 2);
    stream->abandon();
    if (fs::exists(program / "debug"))
        std::abort();
    return 0;
}
