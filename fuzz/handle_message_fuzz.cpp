// Message decoding and dispatch on any bytes, as a text or a binary message: one well-formed
// reply, and no file written anywhere but directly inside the debug folder.
//
// The bridge's program folder is a fresh temporary folder without GDB, and GDB starts without
// the usual wait, so a transfer that gets as far as starting GDB fails at once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/paths.h"
#include "browser_connection/browser_connection.h"
#include "debugger_connection/debugger_connection.h"

namespace fs = std::filesystem;

namespace {
fs::path program;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/handle_message_fuzz.XXXXXX";
    if (!::mkdtemp(pattern))
        std::abort();
    program = pattern;
    bridge::set_program_folder(program);
    bridge::set_gdb_start_delay(std::chrono::milliseconds(0));
    // The bridge logs every failed message; the fuzzer's own report goes to the error stream.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    std::atexit([] { fs::remove_all(program); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool binary = data[0] & 1;
    const std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string reply = bridge::handle_message(message, binary);
    if (!reply.starts_with("{\"status\": \"") || !reply.ends_with("}"))
        std::abort();

    for (const auto& entry : fs::directory_iterator(program)) {
        if (entry.path().filename() != "debug")
            std::abort();  // something written beside the debug folder
    }
    const fs::path debug = program / "debug";
    if (fs::exists(debug)) {
        for (const auto& entry : fs::directory_iterator(debug)) {
            if (!entry.is_regular_file())
                std::abort();  // only files are made there
        }
        fs::remove_all(debug);  // the next input starts from a fresh folder
    }
    return 0;
}
