#include "command_message.h"

#include <span>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "json_check.h"
#include "json_text.h"

namespace bridge {

namespace {

namespace od = simdjson::ondemand;

static_assert(MESSAGE_PADDING >= simdjson::SIMDJSON_PADDING);

// The reader's buffers that grew past this for one large message are given back after it
// rather than held for the life of the program (they take several times the message).
constexpr std::size_t KEPT_CAPACITY_BYTES = 1 << 20;

od::parser& json_parser() {
    static od::parser parser;
    return parser;
}

// What the log says of a message that is valid as far as the check goes but cannot be read: in
// the reader's own words for the error it gives.
std::string unreadable_text(simdjson::error_code error) {
    return std::string("the message could not be read (") + simdjson::simdjson_error(error).what() +
           ")";
}

// A string whose escapes name a lone surrogate is valid JSON but no text.
std::string unreadable_string_text() {
    return unreadable_text(simdjson::STRING_ERROR);
}

// A member that should be text, as the walk found it.
struct text_member {
    bool present = false;
    bool is_text = false;
    bool unreadable = false;  // a string, but not one that can be read as text
    std::string text;
};

// Checks a member's value and, when it is a string, decodes it.
text_member read_text(document_check& check, od::value& value) {
    text_member member;
    member.present = true;
    if (value.type() != od::json_type::string) {
        check.check_value(value);
        return member;
    }
    const std::string_view body = check.check_string(value);
    member.is_text = true;
    member.text.resize(body.size());
    const unescaped_text decoded = unescape_json(body, member.text.data());
    member.text.resize(decoded.size);
    member.unreadable = decoded.lone_surrogate;
    return member;
}

// The walk of one message: every value is checked on the way, the members a command needs are
// read as they pass.
class command_reader {
  public:
    command_reader(char* message, std::size_t size, spooled_contents* spooled)
        : message_(message), spooled_(spooled), check_(message + size) {}

    // Walks the members of the message's object (the document's value), then checks that
    // nothing follows it.
    void read(od::document& doc) {
        for (auto field : doc.get_object()) {
            const std::string_view key = field.unescaped_key();
            od::value value = field.value();
            if (key == "type") {
                type_ = read_member_text(value);
            } else if (key == "action") {
                action_ = read_member_text(value);
            } else if (key == "output") {
                output_wanted_ = read_true(value);
            } else if (key == "filebuffers") {
                has_filebuffers_ = true;
                files_ = read_file_list(value);
            } else {
                check_.check_value(value);
            }
        }
        check_.check_nothing_follows(doc);
        note_misplaced_colon();
    }

    // The command the walked message carries; throws command_error when it carries none.
    command_message command() && {
        if (unreadable_)
            throw command_error(*unreadable_);
        if (!type_.present)
            throw command_error("the message has no type");
        command_message message;
        if (type_.is_text)
            message.type = type_.text;
        if (type_.is_text && type_.text == "FILE_TRANSFER") {
            message.what = transfer();
        } else if (type_.is_text && type_.text == "DEBUG_REQUEST") {
            message.what = debug_request();
        } else {
            message.what = unknown_command{};
        }
        return message;
    }

  private:
    // The message's type or action. The first of the failures to read the message's members
    // counts, in the order of the walk: a misplaced colon before the member, then the member.
    text_member read_member_text(od::value& value) {
        note_misplaced_colon();
        text_member member = read_text(check_, value);
        if (member.unreadable && !unreadable_)
            unreadable_ = unreadable_string_text();
        return member;
    }

    // A message whose check passed over a misplaced colon has a structure the reader refuses:
    // it fails before anything is acted on.
    void note_misplaced_colon() {
        if (check_.found_misplaced_colon() && !unreadable_)
            unreadable_ = unreadable_text(simdjson::TAPE_ERROR);
    }

    // Only the literal true asks for GDB's words; any other value is checked and passed over.
    bool read_true(od::value& value) {
        if (value.type() != od::json_type::boolean) {
            check_.check_value(value);
            return false;
        }
        return bool(value.get_bool());
    }

    // The elements of a list; nullopt for any other value.
    std::optional<std::vector<file_element>> read_file_list(od::value& value) {
        if (value.type() != od::json_type::array) {
            check_.check_value(value);
            return std::nullopt;
        }
        std::vector<file_element> files;
        for (auto element : value.get_array())
            files.push_back(read_file_element(element.value()));
        return files;
    }

    file_element read_file_element(od::value item) {
        file_element element;
        if (item.type() != od::json_type::object) {
            check_.check_value(item);
            element.refusal = "an element of filebuffers is not an object";
            return element;
        }
        file_object& file = element.file;
        for (auto field : item.get_object()) {
            const std::string_view key = field.unescaped_key();
            od::value value = field.value();
            if (key == "filename") {
                text_member name = read_text(check_, value);
                file.has_filename = true;
                file.filename_is_text = name.is_text;
                file.filename = std::move(name.text);
                if (name.unreadable)
                    element.refusal = unreadable_string_text();
            } else if (key == "encoded_content") {
                file.has_content = true;
                file.content_is_string = value.type() == od::json_type::string;
                file.content = {};
                file.spooled = nullptr;
                if (file.content_is_string) {
                    file.content = in_message(check_.check_string(value));
                    find_spooled(file);
                } else {
                    check_.check_value(value);
                }
            } else {
                check_.check_value(value);
            }
        }
        return element;
    }

    file_transfer_command transfer() {
        file_transfer_command transfer;
        if (!has_filebuffers_)
            transfer.refusal = "the message has no filebuffers";
        else if (!files_)
            transfer.refusal = "filebuffers is not a list";
        else
            transfer.files = std::move(*files_);
        return transfer;
    }

    debug_request_command debug_request() {
        debug_request_command request;
        if (!action_.present)
            request.refusal = "the message has no action";
        else if (!action_.is_text)
            request.refusal = "the action is not text";
        else
            request.action = std::move(action_.text);
        request.output_wanted = output_wanted_;
        return request;
    }

    // The writable bytes of the message behind a view that the reader gave.
    std::span<char> in_message(std::string_view text) const {
        return {message_ + (text.data() - message_), text.size()};
    }

    // A content whose text begins where a placeholder does was spooled: its text is what follows
    // the placeholder. Known by the place alone, so that no text in a message can pass for one.
    void find_spooled(file_object& file) const {
        if (spooled_ == nullptr)
            return;
        file.spooled = spooled_->at(static_cast<std::size_t>(file.content.data() - message_));
        if (file.spooled != nullptr)
            file.content = file.content.subspan(SPOOL_PLACEHOLDER.size());
    }

    char* message_;
    spooled_contents* spooled_;
    document_check check_;
    text_member type_;
    text_member action_;
    bool output_wanted_ = false;  // the last "output"
    // Why the members cannot be read, when they cannot: told once the check has passed.
    std::optional<std::string> unreadable_;
    bool has_filebuffers_ = false;
    std::optional<std::vector<file_element>> files_;  // the last filebuffers, when a list
};

}  // namespace

command_message read_command(char* data, std::size_t size, std::size_t capacity,
                             spooled_contents* spooled) {
    command_reader reader(data, size, spooled);
    try {
        od::document doc =
            json_parser().iterate(simdjson::padded_string_view(data, size, capacity));
        // Only an object can be a command; anything else fails whether valid or not.
        if (doc.type() != od::json_type::object)
            throw command_error("the message is not a JSON object");
        reader.read(doc);
    } catch (const simdjson::simdjson_error& e) {
        throw command_error(std::string("the message is not valid JSON (") + e.what() + ")");
    }
    return std::move(reader).command();
}

void release_large_parser() {
    od::parser& parser = json_parser();
    if (parser.capacity() > KEPT_CAPACITY_BYTES)
        parser = od::parser{};
}

}  // namespace bridge
