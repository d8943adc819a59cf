#include "browser_connection.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.h"
#include "base/log_text.h"
#include "base/path_text.h"
#include "base/paths.h"
#include "command_message.h"
#include "debug_folder.h"
#include "debugger_connection/debugger_connection.h"
#include "json_reply.h"
#include "message_text.h"
#include "text_limit.h"
#include "uploaded_files.h"

namespace bridge {

namespace {

// Stores the files in list order into the debug folder, then starts GDB or tells it. A file that
// cannot be stored ends the transfer; the files before it stay.
void transfer_files(const file_transfer_command& transfer) {
    const std::filesystem::path folder = debug_folder();
    if (const std::error_code ec = keep_debug_folder(folder))
        throw command_error("could not create the debug folder " + path_to_utf8(folder) + ": " +
                            ec.message());

    if (transfer.refusal)
        throw command_error(*transfer.refusal);
    bool main_elf_written = false;
    for (const file_element& element : transfer.files) {
        if (element.refusal)
            throw command_error(*element.refusal);
        store_file(element.file, folder);
        main_elf_written = main_elf_written || element.file.filename == "main.elf";
    }
    debugger_after_transfer(main_elf_written);
}

reply debug_request(const debug_request_command& request) {
    debug_interface* dbg = dbg_instance.load();
    if (dbg == nullptr) {
        reply r{"no elf file found", std::nullopt};
        if (request.output_wanted)
            r.output = "";
        return r;
    }
    if (request.refusal)
        throw command_error(*request.refusal);
    action_outcome outcome = dbg->carry_out_action(request.action);
    reply r{outcome.result.status, outcome.result.lineNumber};
    if (request.output_wanted)
        r.output = std::move(outcome.output);
    return r;
}

reply carry_out(const command& what) {
    return std::visit(
        [](const auto& c) -> reply {
            using kind = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<kind, file_transfer_command>) {
                transfer_files(c);
                return {"file transferred successfully", std::nullopt};
            } else if constexpr (std::is_same_v<kind, debug_request_command>) {
                return debug_request(c);
            } else {
                return {"Unknown command type", std::nullopt};
            }
        },
        what);
}

// Descriptions quote file names and the type from the page: escaped, they stay on one line.
// Returns the line as written, without its line break.
std::string log_failure(const std::string& description, const std::optional<std::string>& type) {
    std::string line = "Error:  " + log_text(description);
    if (type)
        line += " " + log_text(*type);
    // Through std::cout, so that the log file gets the line too.
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size())).put('\n').flush();
    return line;
}

outcome_listener outcome_told;

// The window has room for two lines: the "Error: " line first, which names the action and says
// in plain words what went wrong and what to do, then GDB's own words.
void tell_failure(const std::optional<std::string>& reason_line, const std::string& error_line) {
    if (!outcome_told)
        return;
    outcome_told(reason_line ? error_line + '\n' + *reason_line : error_line);
}

// Through std::cout like the "Error: " line, which follows it. Returns the line as written.
std::string log_reason(const std::string& reason) {
    std::string line = log_text(reason);
    std::cout << line << std::endl;
    return line;
}

// Fails the message when a text in it that is no file content passes the bound (text_limit.h).
void check_text_lengths(const char* data, std::size_t size) {
    text_guard guard;
    if (!guard.piece(data, size))
        throw command_error(*guard.failure());
}

// The failure's log lines and the generic reply, with `output` when the page asked for it.
std::string refuse(const std::string& failure, const std::optional<std::string>& type,
                   const std::optional<std::string>& reason_line,
                   std::optional<std::string> output = std::nullopt) {
    tell_failure(reason_line, log_failure(failure, type));
    return write_reply({std::string(GENERIC_ERROR_STATUS), std::nullopt, std::move(output)});
}

// A failed action's output: GDB's words, then the two lines the window shows, what went wrong in
// plain words and the reason.
std::string failed_action_output(std::string text, const std::string& failure,
                                 const std::optional<std::string>& reason) {
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    text += "Error: " + failure + '\n';
    if (reason && !reason->empty())
        text += *reason + '\n';
    return text;
}

// Whether the message is a debug request that asks for GDB's words.
bool output_request(const command& what) {
    const auto* request = std::get_if<debug_request_command>(&what);
    return request != nullptr && request->output_wanted;
}

// A message as it was received: whole, or in pieces that the text bound has seen already
// (`guarded`), a text message as its skeleton with its `spooled` contents.
std::string handle_received(char* data, std::size_t size, std::size_t capacity, bool binary,
                            bool guarded, spooled_contents* spooled) {
    std::optional<std::string> type_for_log;
    bool output_wanted = false;
    std::optional<std::string> reason;
    std::optional<std::string> reason_line;
    std::string failure;
    std::string gdb_output;
    try {
        std::string transcoded;
        if (binary) {
            if (!guarded && is_utf8_message(std::string_view(data, size))) {
                check_text_lengths(data, size);
                guarded = true;
            }
            transcoded = binary_message_to_utf8(std::string_view(data, size));
            transcoded.reserve(transcoded.size() + MESSAGE_PADDING);
            data = transcoded.data();
            size = transcoded.size();
            capacity = transcoded.capacity();
        }
        if (!guarded)
            check_text_lengths(data, size);
        if (!binary && std::string_view(data, size).starts_with("\xef\xbb\xbf"))
            throw command_error("the message is not valid JSON (it begins with a byte-order mark)");
        const command_message message = read_command(data, size, capacity, spooled);
        type_for_log = message.type;
        output_wanted = output_request(message.what);
        const reply r = carry_out(message.what);
        if (outcome_told)
            outcome_told(std::nullopt);
        return write_reply(r);
    } catch (const action_failure& e) {
        gdb_output = e.output();
        reason = e.reason();
        reason_line = log_reason(e.reason());
        failure = e.what();
    } catch (const failure_with_reason& e) {
        reason = e.reason();
        reason_line = log_reason(e.reason());
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    std::optional<std::string> output;
    if (output_wanted)
        output = failed_action_output(std::move(gdb_output), failure, reason);
    return refuse(failure, type_for_log, reason_line, std::move(output));
}

// A command message in pieces (see begin_command_message). The text bound sees every piece first:
// once it is passed, what the message left (its skeleton, its temporary files) goes at once and
// the rest of it is not kept.
class command_stream final : public message_stream {
  public:
    command_stream(bool binary, std::size_t spool_threshold) {
        if (!binary)
            scanner_.emplace(debug_folder(), spool_threshold);
    }

    void piece(const char* data, std::size_t size) override {
        if (guard_.failure())
            return;
        if (!scanner_) {
            whole_.insert(whole_.end(), data, data + size);
            guard_binary();
        } else if (guard_.piece(data, size)) {
            scanner_->piece(data, size);
        } else {
            scanner_.reset();
        }
    }

    std::string finish() override {
        std::string reply;
        if (guard_.failure()) {
            reply = refuse(*guard_.failure(), std::nullopt, std::nullopt);
        } else if (scanner_) {
            const auto skeleton = scanner_->finish(MESSAGE_PADDING);
            reply = handle_received(skeleton.data, skeleton.size, skeleton.capacity, false, true,
                                    &scanner_->spooled());
        } else {
            const std::size_t size = whole_.size();
            whole_.resize(size + MESSAGE_PADDING);
            reply = handle_received(whole_.data(), size, whole_.size(), true,
                                    binary_ == binary_text::utf8, nullptr);
        }
        abandon();  // the reply goes out once no temporary file is left
        return reply;
    }

    void abandon() override {
        scanner_.reset();
        whole_ = {};
    }

  private:
    // A binary message in UTF-8 is followed as it arrives, once its first four bytes tell the
    // encoding; one in another encoding is gathered whole and bounded once it is text.
    void guard_binary() {
        constexpr std::size_t ENCODING_BYTES = 4;
        if (whole_.size() < ENCODING_BYTES || binary_ == binary_text::other)
            return;
        if (binary_ == binary_text::unknown) {
            const bool utf8 = is_utf8_message(std::string_view(whole_.data(), ENCODING_BYTES));
            binary_ = utf8 ? binary_text::utf8 : binary_text::other;
            if (!utf8)
                return;
        }
        if (guard_.piece(whole_.data() + guarded_bytes_, whole_.size() - guarded_bytes_))
            guarded_bytes_ = whole_.size();
        else
            whole_ = {};
    }

    enum class binary_text { unknown, utf8, other };

    text_guard guard_;
    std::optional<upload_scanner> scanner_;  // for a text message
    upload_scanner::buffer whole_;           // a binary message
    binary_text binary_ = binary_text::unknown;
    std::size_t guarded_bytes_ = 0;  // of whole_, seen by the guard
};

}  // namespace

std::string handle_message(char* data, std::size_t size, std::size_t capacity, bool binary) {
    return handle_received(data, size, capacity, binary, false, nullptr);
}

std::string handle_message(std::string message, bool binary) {
    const std::size_t size = message.size();
    message.resize(size + MESSAGE_PADDING);
    return handle_message(message.data(), size, message.size(), binary);
}

std::unique_ptr<message_stream> begin_command_message(bool binary, std::size_t spool_threshold) {
    return std::make_unique<command_stream>(binary, spool_threshold);
}

void set_outcome_listener(outcome_listener listener) {
    outcome_told = std::move(listener);
}

message_handler command_handler() {
    message_handler handler;
    handler.padding = MESSAGE_PADDING;
    handler.handle = [](char* data, std::size_t size, std::size_t capacity, bool binary) {
        return handle_message(data, size, capacity, binary);
    };
    handler.begin = [](bool binary) { return begin_command_message(binary); };
    handler.after_reply = release_large_parser;
    return handler;
}

void start_ws_server(boost::asio::io_context& loop) {
    start_ws_server(loop, command_handler());
}

}  // namespace bridge
