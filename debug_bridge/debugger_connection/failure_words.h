#pragma once

// What GDB and the debugger server print in the situations people meet most, in plain words
// that say what to do.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mi_record.h"

namespace bridge {

// Which command GDB's records answer: the same words mean other things in the answer to the
// connection and in the answer to an action (a line number is no error code).
enum class words_from { connect, action };

// The plain words for the situation that `records` show, or nothing when they show none. Each
// sign is looked for, as whole words, only where its author writes it: GDB's in its log lines
// and error messages, the debugger server's in its target lines; never in GDB's echo of a
// command or in the console stream, where a page's own text appears. `dependencies` is the
// bridge's dependencies folder, named in the words for a missing debugger server.
std::optional<std::string> plain_words(const std::vector<gdb_mi::record>& records, words_from where,
                                       const std::filesystem::path& dependencies);

// How to start OpenOCD from the payload for the common boards.
std::string openocd_start_hint(const std::filesystem::path& dependencies);

// The words for a debugger server that is not there and one that could not reach the chip.
std::string no_server_words(const std::filesystem::path& dependencies);
extern const char* const CHIP_UNREACHABLE_WORDS;
extern const char* const CONNECTION_LOST_WORDS;
// A server that took the connection and never answered; one that took it and closed it.
extern const char* const SERVER_HUNG_WORDS;
// A server that stopped answering in a session, which GDB then dropped.
extern const char* const SERVER_STOPPED_ANSWERING_WORDS;
extern const char* const CONNECTION_CLOSED_WORDS;

// A failure said in plain words already: what() adds what GDB said, words() is for the window.
class plain_failure : public std::runtime_error {
  public:
    plain_failure(const std::string& words, const std::string& gdb_said)
        : plain_failure(words, gdb_said.empty() ? words : words + "; GDB said " + gdb_said, 0) {}
    // The words for the window, and the description for the log as it is.
    static plain_failure described(const std::string& words, const std::string& description) {
        return plain_failure(words, description, 0);
    }
    const std::string& words() const noexcept { return words_; }

  private:
    plain_failure(const std::string& words, const std::string& description, int)
        : std::runtime_error(description), words_(words) {}

    std::string words_;
};

}  // namespace bridge
