/*
 * Answers questions about a batch of GDB/MI records by scanning it in order, with no state kept
 * between calls. The yes-or-no checks and the refusal search stop at the first record that
 * decides, while gathering GDB's words runs through the whole batch. Stream text is read only
 * after is_stream() has accepted the record, and text handed on from stream records is flattened
 * to one line by append_line(). The check for a lost target joins two others: it feeds log lines
 * and error messages to says_target_gone().
 */
#include "gdb_answers.h"

#include <string_view>

namespace bridge {

namespace {

// A server's words for a command it does not take: OpenOCD's Tcl ("invalid command name"),
// gdbserver ("Unknown monitor command"), others ("unknown command").
constexpr std::string_view REFUSALS[] = {"unknown command", "Unknown monitor command",
                                         "invalid command name", "not supported"};

// The payload check comes with the kind because callers go straight on to as_string().
bool is_stream(const gdb_mi::record& record, std::string_view kind) {
    return record.kind == kind && record.payload.is_string();
}

// Trailing line breaks become blanks and are then trimmed, so "a\n" followed by "b\n" gives "a b";
// a line of nothing but breaks and blanks adds no separator.
void append_line(std::string& words, const std::string& line) {
    std::string flat;
    for (const char c : line)
        flat += (c == '\n' || c == '\r') ? ' ' : c;
    while (!flat.empty() && flat.back() == ' ')
        flat.pop_back();
    if (flat.empty())
        return;
    if (!words.empty())
        words += ' ';
    words += flat;
}

}  // namespace

std::string gdb_words(const std::vector<gdb_mi::record>& records) {
    std::string words;
    for (const auto& record : records) {
        if (!is_stream(record, gdb_mi::KIND_LOG) && !is_stream(record, gdb_mi::KIND_TARGET))
            continue;
        append_line(words, record.payload.as_string());
    }
    return words;
}

bool says_target_gone(std::string_view message) {
    // "Remote connection closed.\n" loses the line break, then the full stop, and so equals the
    // bare phrase below.
    while (!message.empty() && (message.back() == '\n' || message.back() == '.'))
        message.remove_suffix(1);
    if (message == "Remote connection closed" || message == "The program is not being run")
        return true;
    // "Remote communication error.  Target disconnected.: Connection reset by peer."
    return message.starts_with("Remote communication error.  Target disconnected.");
}

bool lost_target(const std::vector<gdb_mi::record>& records) {
    for (const auto& record : records) {
        if (record.kind == gdb_mi::KIND_NOTIFY_ASYNC &&
            record.record_class == "thread-group-exited")
            return true;
        if (is_stream(record, gdb_mi::KIND_LOG) && says_target_gone(record.payload.as_string()))
            return true;
        // A record that is no error yields "", which matches none of the phrases.
        if (says_target_gone(error_message(record).value_or("")))
            return true;
    }
    return false;
}

std::optional<std::string> error_message(const gdb_mi::record& answer) {
    if (answer.kind != gdb_mi::KIND_RESULT || answer.record_class != "error" ||
        !answer.payload.is_tuple()) {
        return std::nullopt;
    }
    const gdb_mi::value* msg = gdb_mi::find(answer.payload.as_tuple(), "msg");
    // An error without a usable msg gives an empty string, not nothing, so callers can still tell
    // it from a record that is no error.
    if (msg == nullptr || !msg->is_string())
        return std::string();
    return msg->as_string();
}

bool created_breakpoint(const std::vector<gdb_mi::record>& records) {
    for (const auto& record : records) {
        if (record.kind == gdb_mi::KIND_NOTIFY_ASYNC && record.record_class == "breakpoint-created")
            return true;
        // GDB reports a breakpoint made by an MI command in that command's own result, not in a
        // notification.
        if (record.kind == gdb_mi::KIND_RESULT && record.record_class == "done" &&
            record.payload.is_tuple() && gdb_mi::find(record.payload.as_tuple(), "bkpt") != nullptr)
            return true;
    }
    return false;
}

std::optional<std::string> monitor_refusal(const std::vector<gdb_mi::record>& records) {
    for (const auto& record : records) {
        if (!is_stream(record, gdb_mi::KIND_TARGET))
            continue;
        const std::string& line = record.payload.as_string();
        for (const std::string_view refusal : REFUSALS) {
            // The phrase may stand anywhere in the line, in exactly this case; the whole line is
            // returned, not just the phrase.
            if (line.find(refusal) != std::string::npos) {
                std::string words;
                append_line(words, line);
                return words;
            }
        }
    }
    return std::nullopt;
}

}  // namespace bridge
