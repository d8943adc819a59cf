#include "failure_words.h"

#include <array>

#include "base/path_text.h"

namespace bridge {

const char* const CHIP_UNREACHABLE_WORDS =
    "the debugger server on port 3333 could not reach the chip: check the board's power, the USB "
    "cable, the JTAG wiring (GPIO12 to GPIO15 on the ESP32) and OpenOCD's board file, and see "
    "OpenOCD's window; right after a reset the first attempt sometimes fails, so try once more";

const char* const CONNECTION_LOST_WORDS =
    "the connection to the debugger server on port 3333 was lost (OpenOCD closed, or the board "
    "or probe was unplugged): start OpenOCD again if it ended; the next action connects again";

namespace {

struct situation {
    std::array<std::string_view, 4> signs;  // any of them, as GDB or OpenOCD print it
    const char* words;
};

// Checked in order: a more telling sign goes before a general one ("Remote connection closed"
// follows OpenOCD's refusal of a chip it cannot examine).
const situation SITUATIONS[] = {
    {{"not examined yet", "Unexpected OCD_ID", "attempted 'gdb' connection rejected",
      "auto_probe failed"},
     CHIP_UNREACHABLE_WORDS},
    {{"JTAG scan chain interrogation failed", "IR capture error"},
     "the probe works but the chip does not answer on the JTAG wires: check the wiring "
     "(GPIO12 to GPIO15 on the ESP32) and the board's power"},
    {{"Cannot insert hardware breakpoint", "max slot reached", "Failed to add SW breakpoint",
      "too many hardware breakpoints"},
     "the chip has 2 hardware breakpoints, and running on needs one of them: delete a "
     "breakpoint (\"delete N\", or \"clear\" at a stop) and try again"},
    {{"Failed to get flash maps", "Application image is invalid"},
     "OpenOCD found no application in flash, so breakpoints in flash will not work: flash the "
     "application first"},
    {{"Interrupt wdt timeout", "Task watchdog got triggered"},
     "a watchdog reset the chip while it was halted: disable the watchdogs in the firmware's "
     "configuration for debugging"},
    {{"LIBUSB_ERROR_NO_DEVICE", "usb sent only"},
     "the USB link to the JTAG probe went away: check the cable, then start OpenOCD again"},
    {{"Remote connection closed", "Remote communication error", "Connection reset by peer"},
     CONNECTION_LOST_WORDS},
    {{"No line ", "No source file named", "not defined.", "Function \""},
     "GDB found no code there: check the file name and line against the uploaded main.elf"},
    {{"while the target is running"},
     "the target is running and this needs it halted: send STEP_OVER's stop or \"interrupt\" "
     "first"},
    {{"The program is not being run", "The program has no registers now", "No registers",
      "Don't know how to run"},
     "GDB is not connected to the chip: start OpenOCD for the board, then START"},
};

bool shows(std::string_view text, const situation& candidate) {
    for (const std::string_view sign : candidate.signs) {
        if (!sign.empty() && text.find(sign) != std::string_view::npos)
            return true;
    }
    return false;
}

std::string openocd_program(const std::filesystem::path& dependencies) {
    auto program = dependencies / "openocd-esp32" / "bin" / "openocd";
#ifdef _WIN32
    program += ".exe";
#endif
    return path_to_utf8(program);
}

}  // namespace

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

std::optional<std::string> plain_words(std::string_view gdb_text,
                                       const std::filesystem::path& dependencies) {
    for (const std::string_view refused : {"Connection refused", "Connection timed out", "10061"}) {
        if (gdb_text.find(refused) != std::string_view::npos)
            return no_server_words(dependencies);
    }
    for (const auto& candidate : SITUATIONS) {
        if (shows(gdb_text, candidate))
            return std::string(candidate.words);
    }
    return std::nullopt;
}

}  // namespace bridge
