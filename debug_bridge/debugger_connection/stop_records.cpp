#include "stop_records.h"

namespace bridge {

namespace {

std::string text_of(const gdb_mi::tuple& entries, std::string_view name) {
    const gdb_mi::value* found = gdb_mi::find(entries, name);
    return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

std::string signal_words(const gdb_mi::tuple& payload) {
    std::string words = "signal " + text_of(payload, "signal-name");
    if (const std::string meaning = text_of(payload, "signal-meaning"); !meaning.empty())
        words += " (" + meaning + ")";
    return words;
}

// Where the target stopped, as far as GDB knows: code in ROM has no file or line, only an
// address (and the function "??").
std::string place_of_stop(const gdb_mi::tuple& payload) {
    const gdb_mi::value* frame = gdb_mi::find(payload, "frame");
    if (frame == nullptr || !frame->is_tuple())
        return "";
    const auto& place = frame->as_tuple();
    std::string words;
    if (const std::string func = text_of(place, "func"); !func.empty())
        words += " in " + func;
    if (const std::string file = text_of(place, "file"); !file.empty()) {
        words += " at " + file + ":" + text_of(place, "line");
    } else if (const std::string address = text_of(place, "addr"); !address.empty()) {
        words += " at " + address;
    }
    return words;
}

// Why the target stopped, in words, with the place where GDB knows it.
std::string describe_stop(const gdb_mi::tuple& payload, const std::string& reason) {
    std::string words;
    if (reason == "signal-received") {
        words = signal_words(payload);
    } else if (reason == "exited-normally") {
        words = "the program exited normally";
    } else if (reason == "exited") {
        words = "the program exited with code " + text_of(payload, "exit-code");
    } else if (reason == "exited-signalled") {
        words = "the program was ended by " + signal_words(payload);
    } else {
        words = reason;
    }
    return words + place_of_stop(payload);
}

// A stop record as the rules read it. The stop that comes with connecting, and some after a
// halt, carry no reason; a breakpoint in code without line information (ROM) has no line.
target_stop read_stop(const gdb_mi::tuple& payload) {
    const gdb_mi::value* reason = gdb_mi::find(payload, "reason");
    if (reason == nullptr)
        return target_stop{false, "", "GDB gave no reason" + place_of_stop(payload)};
    if (reason->as_string() != "breakpoint-hit")
        return target_stop{false, "", describe_stop(payload, reason->as_string())};
    const gdb_mi::value* frame = gdb_mi::find(payload, "frame");
    const gdb_mi::value* line =
        frame != nullptr && frame->is_tuple() ? gdb_mi::find(frame->as_tuple(), "line") : nullptr;
    if (line == nullptr) {
        return target_stop{false, "",
                           "breakpoint " + text_of(payload, "bkptno") +
                               " hit where GDB knows no source line" + place_of_stop(payload)};
    }
    return target_stop{true, line->as_string(), ""};
}

}  // namespace

std::optional<target_stop> last_stop(const std::vector<gdb_mi::record>& records) {
    std::optional<target_stop> stop;
    for (const auto& record : records) {
        if (record.kind.empty())
            throw gdb_mi::access_error("GDB/MI record without a kind");
        if (record.kind != gdb_mi::KIND_EXEC_ASYNC)
            continue;
        if (record.record_class.empty()) {
            throw gdb_mi::access_error("GDB/MI notify record without a class");
        }
        if (record.record_class == "running") {
            stop.reset();  // resumed after that stop
        } else if (record.record_class == "stopped") {
            stop = read_stop(record.payload.as_tuple());
        }
    }
    return stop;
}

}  // namespace bridge
