/*
 * Turns what GDB and the debugger server printed into advice a user can act on. plain_words
 * gathers GDB's log lines and error messages separately and joins the server's output into one
 * text, then walks a fixed table of signs; the first entry that fits gives the answer. The table's
 * order therefore decides between several signs in the same records. Nothing is stored between
 * calls.
 */
#include "failure_words.h"

#include <array>

#include "base/path_text.h"

namespace bridge {

const char* const CHIP_UNREACHABLE_WORDS =
    "the debugger server on port 3333 could not reach the chip: check the board's power, the USB "
    "cable, the JTAG wiring (GPIO12 to GPIO15 on the ESP32) and OpenOCD's board file, and see "
    "OpenOCD's window; right after a reset the first attempt sometimes fails, so try once more";

// Given for the same three GDB signs as CONNECTION_CLOSED_WORDS, but when they appear outside the
// answer to the connection.
const char* const CONNECTION_LOST_WORDS =
    "the connection to the debugger server on port 3333 was lost (OpenOCD closed, or the board "
    "or probe was unplugged): start OpenOCD again if it ended; the next action connects again";

// No table entry holds this text or the next one, so plain_words never returns either.
const char* const SERVER_HUNG_WORDS =
    "a program listens on port 3333 but does not answer (OpenOCD hung, or another debugger "
    "holds it): close that debugger or restart OpenOCD, then try again";

const char* const SERVER_STOPPED_ANSWERING_WORDS =
    "the debugger server on port 3333 stopped answering (OpenOCD hung, or lost the probe), and "
    "GDB dropped the connection to it: restart OpenOCD if it still hangs, then START";

const char* const CONNECTION_CLOSED_WORDS =
    "the debugger server on port 3333 took the connection and closed it: either it cannot reach "
    "the chip (check the board's power, the USB cable, the JTAG wiring (GPIO12 to GPIO15 on the "
    "ESP32) and OpenOCD's board file, and see OpenOCD's window; right after a reset the first "
    "attempt sometimes fails, so try once more), or it serves another debugger already (close "
    "that one), or the program on port 3333 is no debugger server";

namespace {

using sign_list = std::array<std::string_view, 4>;

// One row of the table. A sign from either list is enough for the row to fit; the two lists are
// kept apart so that GDB's wording is not looked for in the server's output, nor the reverse.
struct situation {
    // Up to four signs; unused places stay empty views, which shows() skips.
    sign_list gdb_signs;     // in GDB's log lines and error messages
    sign_list server_signs;  // in the debugger server's lines
    // Null in the "Connection refused" row, whose text needs the dependencies folder and is built
    // by no_server_words on demand.
    const char* words;
    // Lets the same sign stand twice: "Remote connection closed" fits the earlier row on
    // connecting, and at other times that row is skipped and the later one answers.
    bool connect_only = false;  // said only in the answer to the connection
};

// Its row comes after the connection rows, so a lost connection in the same records is reported
// first.
const char* const NO_LINE_WORDS =
    "GDB found no code there: check the file name and line against the uploaded main.elf";

// Checked in order: a more telling sign goes before a general one ("Remote connection closed"
// follows OpenOCD's refusal of a chip it cannot examine).
const situation SITUATIONS[] = {
    // GDB reads the image again on connecting: the words are about main.elf, not the server.
    {{"not in executable format"},
     {},
     "main.elf in the debug folder is no ELF image (an upload of another file, or one whose "
     "content was not Base64, which leaves it empty): upload the firmware's main.elf again"},
    {{"Connection refused", "Connection timed out", "10061"}, {}, nullptr, true},
    {{},
     {"not examined yet", "Unexpected OCD_ID", "attempted 'gdb' connection rejected",
      "auto_probe failed"},
     CHIP_UNREACHABLE_WORDS},
    {{"Remote connection closed", "Remote communication error", "Connection reset by peer"},
     {},
     CONNECTION_CLOSED_WORDS,
     true},
    {{},
     {"JTAG scan chain interrogation failed", "IR capture error"},
     "the probe works but the chip does not answer on the JTAG wires: check the wiring "
     "(GPIO12 to GPIO15 on the ESP32) and the board's power"},
    {{"Cannot insert hardware breakpoint", "too many hardware breakpoints"},
     {"max slot reached", "Failed to add SW breakpoint"},
     "the chip has 2 hardware breakpoints, and running on needs one of them: delete a "
     "breakpoint (\"delete N\", or \"clear\" at a stop) and try again"},
    {{},
     {"Failed to get flash maps", "Application image is invalid"},
     "OpenOCD found no application in flash, so breakpoints in flash will not work: flash the "
     "application first"},
    {{},
     {"Interrupt wdt timeout", "Task watchdog got triggered"},
     "a watchdog reset the chip while it was halted: disable the watchdogs in the firmware's "
     "configuration for debugging"},
    {{},
     {"LIBUSB_ERROR_NO_DEVICE", "usb sent only"},
     "the USB link to the JTAG probe went away: check the cable, then start OpenOCD again"},
    {{"Remote connection closed", "Remote communication error", "Connection reset by peer"},
     {},
     CONNECTION_LOST_WORDS},
    {{"No line ", "No source file named", "not defined.", "Function \""}, {}, NO_LINE_WORDS},
    {{"while the target is running"},
     {},
     "the target is running and this needs it halted: send STEP_OVER's stop or \"interrupt\" "
     "first"},
    {{"The program is not being run", "The program has no registers now", "No registers",
      "Don't know how to run"},
     {},
     "GDB is not connected to the chip: start OpenOCD for the board, then START"},
};

// Plain ASCII ranges keep the answer independent of the locale; bytes of UTF-8 characters beyond
// ASCII count as word boundaries.
bool word_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// `sign` in `text` where it is not part of a longer word ("10061" in "main.c:10061" is a line).
bool has_words(std::string_view text, std::string_view sign) {
    for (std::size_t at = text.find(sign); at != std::string_view::npos;
         at = text.find(sign, at + 1)) {
        const std::size_t end = at + sign.size();
        const bool starts =
            !word_character(sign.front()) || at == 0 || !word_character(text[at - 1]);
        const bool ends =
            !word_character(sign.back()) || end == text.size() || !word_character(text[end]);
        if (starts && ends)
            return true;
    }
    return false;
}

bool shows(const std::vector<std::string_view>& texts, const sign_list& signs) {
    for (const std::string_view sign : signs) {
        for (const std::string_view text : texts) {
            // The empty check has to come first, since has_words reads the sign's first and last
            // character.
            if (!sign.empty() && has_words(text, sign))
                return true;
        }
    }
    return false;
}

// GDB's own words: each log line and the error message, one by one.
std::vector<std::string_view> gdb_texts(const std::vector<gdb_mi::record>& records) {
    // Only views are collected, so the strings in `records` must outlive the returned vector.
    std::vector<std::string_view> texts;
    for (const auto& record : records) {
        if (record.kind == gdb_mi::KIND_LOG && record.payload.is_string()) {
            texts.push_back(record.payload.as_string());
        } else if (record.kind == gdb_mi::KIND_RESULT && record.record_class == "error" &&
                   record.payload.is_tuple()) {
            // An error record without a "msg", or with one that is not a string, adds nothing.
            if (const auto* msg = gdb_mi::find(record.payload.as_tuple(), "msg");
                msg != nullptr && msg->is_string())
                texts.push_back(msg->as_string());
        }
    }
    return texts;
}

// The server's lines come in pieces that join into the lines it ended.
std::string server_text(const std::vector<gdb_mi::record>& records) {
    // Joining before the search lets a sign be found even when it is split over two records, as
    // "not exam" and "ined yet".
    std::string text;
    for (const auto& record : records) {
        if (record.kind == gdb_mi::KIND_TARGET && record.payload.is_string())
            text += record.payload.as_string();
    }
    return text;
}

std::string openocd_program(const std::filesystem::path& dependencies) {
    auto program = dependencies / "openocd-esp32" / "bin" / "openocd";
#ifdef _WIN32
    // += appends to the file name itself, where /= would add a new path component.
    program += ".exe";
#endif
    return path_to_utf8(program);
}

}  // namespace

// Both paths are put in quotes so that a folder name with blanks stays one argument when the line
// is pasted into a shell. The -s folder is where OpenOCD looks up the relative names after -f.
std::string openocd_start_hint(const std::filesystem::path& dependencies) {
    const std::string scripts =
        path_to_utf8(dependencies / "openocd-esp32" / "share" / "openocd" / "scripts");
    return "\"" + openocd_program(dependencies) + "\" -s \"" + scripts +
           "\" -f board/esp32-wrover-kit-3.3v.cfg (ESP-WROVER-KIT; "
           "-f board/esp32-ethernet-kit-3.3v.cfg for the Ethernet kit, "
           "-f interface/ftdi/esp32_devkitj_v1.cfg -f target/esp32.cfg for ESP-Prog)";
}

std::string no_server_words(const std::filesystem::path& dependencies) {
    return "no debugger server listens on port 3333: start OpenOCD for your board, for example " +
           openocd_start_hint(dependencies);
}

// Returns nothing when no row fits, leaving the caller to word the failure. `where` matters only
// for rows marked connect_only; the others are tried in both cases.
std::optional<std::string> plain_words(const std::vector<gdb_mi::record>& records, words_from where,
                                       const std::filesystem::path& dependencies) {
    const std::vector<std::string_view> gdb = gdb_texts(records);
    // Kept in a named variable because `server` holds just a view of it; a temporary would be gone
    // before the loop reads it.
    const std::string server_whole = server_text(records);
    const std::vector<std::string_view> server{server_whole};
    for (const auto& candidate : SITUATIONS) {
        if (candidate.connect_only && where != words_from::connect)
            continue;
        // Rows are tried in table order, not by which record came first. With "not examined yet"
        // from the server and "Remote connection closed" from GDB, the chip's row stands earlier
        // and wins.
        if (shows(gdb, candidate.gdb_signs) || shows(server, candidate.server_signs))
            return candidate.words != nullptr ? std::string(candidate.words)
                                              : no_server_words(dependencies);
    }
    return std::nullopt;
}

}  // namespace bridge
