#pragma once

// What GDB and the debugger server print in the situations people meet most, in plain words
// that say what to do.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bridge {

// The plain words for the situation that `gdb_text` (GDB's message, its log lines, the server's
// lines) shows, or nothing when it shows none of them. `dependencies` is the bridge's
// dependencies folder, named in the words for a missing debugger server.
std::optional<std::string> plain_words(std::string_view gdb_text,
                                       const std::filesystem::path& dependencies);

// How to start OpenOCD from the payload for the common boards.
std::string openocd_start_hint(const std::filesystem::path& dependencies);

// The words for a debugger server that is not there and one that could not reach the chip.
std::string no_server_words(const std::filesystem::path& dependencies);
extern const char* const CHIP_UNREACHABLE_WORDS;
extern const char* const CONNECTION_LOST_WORDS;

// A failure said in plain words already: what() adds what GDB said, words() is for the window.
class plain_failure : public std::runtime_error {
  public:
    plain_failure(const std::string& words, const std::string& gdb_said)
        : std::runtime_error(gdb_said.empty() ? words : words + "; GDB said " + gdb_said),
          words_(words) {}
    const std::string& words() const noexcept { return words_; }

  private:
    std::string words_;
};

}  // namespace bridge
