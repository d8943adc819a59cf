/*
 * Serves a WebSocket endpoint on the loopback addresses and answers each message with one reply.
 * start_ws_server opens the listeners, a listener hands accepted sockets to sessions, and a
 * session checks the Origin header, then alternates between reading a message and writing its
 * reply. handle_message validates the whole document before process_command stores uploaded files
 * or passes a command to GDB; a failure on the way becomes a log line, a call to the outcome
 * listener and a generic error reply. The JSON parser and the outcome listener are shared without
 * a lock, so messages must be handled one at a time.
 */
#include "browser_connection.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <simdjson.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base64.h"
#include "debugger_connection.h"
#include "json_reply.h"
#include "large_buffer.h"
#include "log_text.h"
#include "message_text.h"
#include "origin_check.h"
#include "output_log.h"
#include "path_text.h"
#include "paths.h"

namespace bridge {

// Null until a file transfer has started GDB successfully; process_command takes null to mean that
// no program has been uploaded.
std::atomic<debug_interface*> dbg_instance{nullptr};

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace od = simdjson::ondemand;

// Buffers that grew past this for one large message are given back after it rather than held
// for the life of the program (the JSON reader's takes several times the message).
constexpr std::size_t KEPT_CAPACITY_BYTES = 1 << 20;

// How long a listener waits before accepting again when the system has no descriptor, buffer
// or memory to spare: the refused connection stays queued, so trying at once would spin.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

// Owns the debug interface for as long as the program lives; dbg_instance points into it.
std::unique_ptr<debug_interface> dbg_owner;

// A failure of one command message; its text goes into the "Error: " log line.
struct command_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// JSON validation. The reader is lazy, so the whole document is walked once before anything is
// acted on: a message that is not one valid JSON document must change nothing.

std::string_view string_body(std::string_view raw_token) {
    // simdjson's raw token runs up to the next token, so blanks before a comma or bracket belong
    // to it and have to go before the closing quote can be checked.
    while (!raw_token.empty() && (raw_token.back() == ' ' || raw_token.back() == '\t' ||
                                  raw_token.back() == '\n' || raw_token.back() == '\r')) {
        raw_token.remove_suffix(1);
    }
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (raw_token.size() < 2 || raw_token.front() != '"' || raw_token.back() != '"') {
        throw command_error("the message is not valid JSON (malformed string)");
    }
    return raw_token.substr(1, raw_token.size() - 2);
}

// Spelled out rather than left to isxdigit, which takes an int and must not be given a negative
// char.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks escapes and control characters of a raw string body; returns whether it has escapes.
bool check_string_body(std::string_view body) {
    // Works on the raw bytes between the quotes. unescape_ascii relies on this check having
    // passed, since it reads the characters after a backslash without looking for the end.
    bool escaped = false;
    const char* p = body.data();
    const char* end = p + body.size();
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20)
            throw command_error("the message is not valid JSON (control character in a string)");
        if (c != '\\') {
            ++p;
            continue;
        }
        escaped = true;
        if (p + 1 >= end)
            throw command_error("the message is not valid JSON (bad escape)");
        const char e = p[1];
        if (e == 'u') {
            if (p + 6 > end || !is_hex(p[2]) || !is_hex(p[3]) || !is_hex(p[4]) || !is_hex(p[5])) {
                throw command_error("the message is not valid JSON (bad \\u escape)");
            }
            p += 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
            p += 2;
        } else {
            throw command_error("the message is not valid JSON (bad escape)");
        }
    }
    return escaped;
}

// Follows the JSON number grammar from left to right with i as the position: optional minus,
// integer part, optional fraction, optional exponent. Whatever is left over at the end makes the
// number invalid.
void check_number(std::string_view token) {
    while (!token.empty() &&
           std::string_view(" \t\r\n").find(token.back()) != std::string_view::npos) {
        token.remove_suffix(1);
    }
    std::size_t i = 0;
    // Steps over a run of digits and returns how many there were, so that the callers can refuse
    // an empty run, as in "1." or "2e+".
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < token.size() && token[i] == '-')
        ++i;
    // A leading zero is the whole integer part. In "012" i stops at 1, neither a point nor an
    // exponent follows, and the final comparison of 1 with 3 refuses the number.
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        throw command_error("the message is not valid JSON (bad number)");
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0)
            throw command_error("the message is not valid JSON (bad number)");
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (digits() == 0)
            throw command_error("the message is not valid JSON (bad number)");
    }
    if (i != token.size())
        throw command_error("the message is not valid JSON (bad number)");
}

// Visits the value and everything inside it, recursing into objects and arrays, so that the lazy
// reader has to look at each part once. A template because the top level is a document and the
// nested ones are values, two simdjson types with the same calls.
template <typename Value>
void validate_value(Value&& value) {
    switch (value.type()) {
        case od::json_type::object:
            for (auto field : value.get_object()) {
                // The conversion to a string_view is what throws on a malformed key; the key
                // itself is not needed.
                std::string_view key = field.unescaped_key();
                (void)key;
                validate_value(field.value());
            }
            break;
        case od::json_type::array:
            for (auto element : value.get_array())
                validate_value(element.value());
            break;
        case od::json_type::string:
            // Strings are checked on their raw bytes instead of being unescaped, which spares a
            // copy of a large encoded_content.
            check_string_body(string_body(value.raw_json_token()));
            break;
        case od::json_type::number:
            check_number(value.raw_json_token());
            break;
        case od::json_type::boolean:
            (void)bool(value.get_bool());
            break;
        case od::json_type::null:
            if (!value.is_null())
                throw command_error("the message is not valid JSON");
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Members as the dispatch reads them: the last occurrence of a name counts.

struct string_member {
    // Keeps "missing", "there but not text" and "text" apart, because the callers report the first
    // two with different messages.
    bool present = false;
    bool is_string = false;
    std::string text;
};

// Remembers a member by its position in the object, not by its value: an on-demand value can be
// read only while the iteration stands on it. with_member goes back to the position later.
struct member_index {
    bool present = false;
    std::size_t index = 0;
};

string_member read_string_member(od::value value) {
    string_member m;
    m.present = true;
    if (value.type() == od::json_type::string) {
        m.is_string = true;
        // Copied, because rewinding the document lets simdjson reuse the buffer that unescaped
        // strings lie in, and file_transfer rewinds it through with_member.
        m.text = std::string(std::string_view(value.get_string()));
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// File transfer.

// Content that carries escapes (a writer may send "\/" or line breaks as "\n") is unescaped
// into a copy; any escaped character outside ASCII becomes a byte the decoder rejects.
std::string unescape_ascii(std::string_view body) {
    // Expects a body that check_string_body has accepted: a backslash is then followed by a
    // complete escape, and the unchecked reads below stay inside the body.
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') {
            out += body[i];
            continue;
        }
        const char e = body[++i];
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                const unsigned long unit =
                    std::stoul(std::string(body.substr(i + 1, 4)), nullptr, 16);
                out += unit < 0x80 ? static_cast<char>(unit) : '\x80';
                // i stands on the u here; four more steps put it on the last digit, and the loop's
                // own increment moves past it.
                i += 4;
                break;
            }
            default:
                // Quote, backslash and slash stand for themselves.
                out += e;
                break;
        }
    }
    return out;
}

void write_whole_file(const std::filesystem::path& path, std::ofstream& file, const char* data,
                      std::size_t size) {
    file.write(data, static_cast<std::streamsize>(size));
    // Closing writes out what is still buffered, so a full disk may show up only here; the state
    // is therefore tested after the close.
    file.close();
    if (file.fail()) {
        // Leave an empty file rather than a silently truncated image.
        std::ofstream(path, std::ios::binary | std::ios::trunc);
        throw command_error("could not write " + path_to_utf8(path) +
                            " (disk full or no permission?)");
    }
}

// One element of filebuffers as collected by file_transfer. content_token points into the message
// buffer and still has its quotes and escapes, so it is valid only as long as that buffer is.
struct file_object {
    string_member filename;
    bool has_content = false;
    bool content_is_string = false;
    std::string_view content_token;
};

// Checks the name, creates the file, then checks and decodes the content. Because the file is
// emptied before the content is looked at, a missing or undecodable encoded_content leaves an
// empty file of that name, not the previous image.
void store_file(const file_object& f, const std::filesystem::path& folder) {
    if (!f.filename.present)
        throw command_error("a file object has no filename");
    if (!f.filename.is_string)
        throw command_error("a filename is not text");
    // Must come before the path is built: a name with a separator could otherwise lead out of the
    // debug folder.
    if (!is_bare_file_name(f.filename.text)) {
        throw command_error("the filename \"" + f.filename.text + "\" is not a bare file name");
    }
    // The name is UTF-8 from the JSON text; a plain std::string would be read in the ANSI code
    // page on Windows.
    const std::filesystem::path path = folder / std::filesystem::u8path(f.filename.text);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        throw command_error("could not create " + path_to_utf8(path));

    if (!f.has_content)
        throw command_error("the file object for " + f.filename.text + " has no encoded_content");
    if (!f.content_is_string)
        throw command_error("encoded_content of " + f.filename.text + " is not text");
    const std::string_view body = string_body(f.content_token);
    try {
        // Without a backslash the raw body already is the base64 text. Decoding turns four
        // characters into at most three bytes, so the result fits where the text was.
        if (body.find('\\') == std::string_view::npos) {
            // The content lies in the message buffer, which nothing reads again: decode in place.
            char* data = const_cast<char*>(body.data());
            const std::size_t size = decode_base64(data, body.size(), data);
            write_whole_file(path, file, data, size);
        } else {
            // The body has escapes, so the unescaped copy is decoded over itself and the message
            // buffer stays as it is.
            std::string text = unescape_ascii(body);
            const std::size_t size = decode_base64(text.data(), text.size(), text.data());
            write_whole_file(path, file, text.data(), size);
        }
    } catch (const base64_error& e) {
        // The decoder knows nothing of files; the name is added here so that the log line tells
        // which upload was bad.
        throw command_error(std::string(e.what()) + " (file " + f.filename.text + ")");
    }
}

template <typename Fn>
void with_member(od::document& doc, std::size_t index, Fn&& fn) {
    // process_command has already iterated over the object, and an on-demand document is read
    // forwards, so the walk starts again from the beginning.
    doc.rewind();
    std::size_t i = 0;
    for (auto field : doc.get_object()) {
        // The index counts repeated names as well, so for a name given twice it leads to the later
        // one. fn runs inside the loop, while the value can still be read.
        if (i++ == index) {
            fn(field.value());
            return;
        }
    }
}

void file_transfer(od::document& doc, const member_index& filebuffers) {
    // Files are written first and GDB is started or restarted last, so GDB is left alone when a
    // file fails.
    const std::filesystem::path folder = debug_folder();
    std::error_code ec;
    // A folder that already exists is no error; ec is set when the folder could not be made.
    std::filesystem::create_directories(folder, ec);
    if (ec)
        throw command_error("could not create the debug folder " + path_to_utf8(folder) + ": " +
                            ec.message());

    if (!filebuffers.present)
        throw command_error("the message has no filebuffers");
    // Elements are stored one after the other in list order. A bad element ends the transfer by
    // its exception, and the files stored before it stay on disk.
    with_member(doc, filebuffers.index, [&](od::value list) {
        if (list.type() != od::json_type::array)
            throw command_error("filebuffers is not a list");
        for (auto element : list.get_array()) {
            od::value item = element.value();
            if (item.type() != od::json_type::object)
                throw command_error("an element of filebuffers is not an object");
            file_object f;
            // Members may come in any order and unknown ones are passed over. A repeated name
            // overwrites what the earlier one set, so the last one counts here too.
            for (auto field : item.get_object()) {
                const std::string_view key = field.unescaped_key();
                if (key == "filename") {
                    f.filename = read_string_member(field.value());
                } else if (key == "encoded_content") {
                    od::value content = field.value();
                    f.has_content = true;
                    f.content_is_string = content.type() == od::json_type::string;
                    // The raw token avoids unescaping an image that may be large; store_file takes
                    // the quotes off and decodes it.
                    f.content_token = f.content_is_string
                                          ? std::string_view(content.raw_json_token())
                                          : std::string_view{};
                }
            }
            store_file(f, folder);
        }
    });

    if (debug_interface* existing = dbg_instance.load()) {
        // A GDB that the driver had to end is replaced here.
        existing->restart_gdb_if_ended();
    } else {
        // Starting GDB takes a while and may fail; a failure leaves no debug interface, so the
        // next transfer tries again.
        auto created = std::make_unique<debug_interface>();
        // The owner takes the object before the pointer is published, so dbg_instance does not
        // point at anything that dbg_owner does not hold.
        dbg_owner = std::move(created);
        dbg_instance.store(dbg_owner.get());
    }
}

// ---------------------------------------------------------------------------------------------

reply process_command(od::document& doc, std::optional<std::string>& type_for_log) {
    // Goes over the members once just to collect them and acts afterwards, so type, action and
    // filebuffers may stand in any order.
    if (doc.type() != od::json_type::object)
        throw command_error("the message is not a JSON object");

    string_member type;
    string_member action;
    member_index filebuffers;
    std::size_t index = 0;
    for (auto field : doc.get_object()) {
        const std::string_view key = field.unescaped_key();
        if (key == "type") {
            type = read_string_member(field.value());
        } else if (key == "action") {
            action = read_string_member(field.value());
        } else if (key == "filebuffers") {
            // The position is stored before index moves on: in {"type":…,"filebuffers":…} it is 1.
            filebuffers = {true, index};
        }
        // Counts unknown members too, matching the count in with_member.
        ++index;
    }
    if (!type.present)
        throw command_error("the message has no type");
    // Handed out before the work starts, so that the caller can still log the type when an
    // exception ends this function.
    if (type.is_string)
        type_for_log = type.text;

    if (type.is_string && type.text == "FILE_TRANSFER") {
        file_transfer(doc, filebuffers);
        return {"file transferred successfully", std::nullopt};
    }
    if (type.is_string && type.text == "DEBUG_REQUEST") {
        debug_interface* dbg = dbg_instance.load();
        // An ordinary reply and not a failure: the outcome listener is told of a success.
        if (dbg == nullptr)
            return {"no elf file found", std::nullopt};
        if (!action.present)
            throw command_error("the message has no action");
        if (!action.is_string)
            throw command_error("the action is not text");
        // Waits for the result, so other work on the loop's thread stands still until the command
        // is done.
        const command_result result = dbg->send_command_to_gdb(action.text);
        return {result.status, result.lineNumber};
    }
    // Also reached when the type is there but is not text.
    return {"Unknown command type", std::nullopt};
}

// One parser serves all messages, so that its buffers are reused. simdjson allows one live
// document per parser, and nothing locks it, so two messages must not be handled at the same time.
od::parser& json_parser() {
    static od::parser parser;
    return parser;
}

// Descriptions quote file names and the type from the page: escaped, they stay on one line.
// Returns the line as written, without its line break.
std::string log_failure(const std::string& description, const std::optional<std::string>& type) {
    // The type is added behind the description when process_command got far enough to read it.
    std::string line = "Error:  " + log_text(description);
    if (type)
        line += " " + log_text(*type);
    // Through std::cout, so that the log file gets the line too.
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size())).put('\n').flush();
    return line;
}

// Called with no value after a message that succeeded and with the failure text after one that
// failed. Empty until set_outcome_listener is called, and then nobody is told.
outcome_listener outcome_told;

// The last line the handling itself logged comes first: a failed GDB exchange logs the reason
// (the target crashed, the server is not listening) just before the failure reaches this boundary.
void tell_failure(const std::vector<std::string>& logged, const std::string& error_line) {
    if (!outcome_told)
        return;
    outcome_told(logged.empty() ? error_line : logged.back() + '\n' + error_line);
}

// ---------------------------------------------------------------------------------------------
// WebSocket endpoint.

class session : public std::enable_shared_from_this<session> {
  public:
    // Has to be owned by a shared_ptr before run is called: each pending operation holds one
    // through shared_from_this, and the session ends when no operation is left.
    explicit session(tcp::socket socket) : ws_(std::move(socket)) {}

    void run() {
        // A client that connects and does not send its upgrade request within 30 seconds is
        // dropped.
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
        // The HTTP request is read separately, before the WebSocket handshake, so that its Origin
        // header can be judged while a plain HTTP refusal is still possible.
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_request(ec);
                         });
    }

  private:
    void on_request(beast::error_code ec) {
        if (ec)
            return;
        const auto origin_field = request_.find(http::field::origin);
        // Stays without a value when the request has no Origin header; check_origin decides what
        // that means.
        std::optional<std::string_view> origin;
        if (origin_field != request_.end()) {
            origin = std::string_view(origin_field->value().data(), origin_field->value().size());
        }
        if (auto refusal = check_origin(origin, program_folder() / ALLOWED_ORIGINS_FILE)) {
            std::cout << log_text(*refusal) << std::endl;
            refuse();
            return;
        }
        // The WebSocket stream has its own timeouts, set on the next line; the 30 seconds of the
        // TCP stream would otherwise go on running and cut the connection.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(0);  // no limit: a firmware image arrives whole in one message
        ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec2) {
            if (!ec2)
                self->read_next();
        });
    }

    void refuse() {
        // Held by a shared_ptr that the completion handler captures, because the message must live
        // until the asynchronous write has finished.
        auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden,
                                                                            request_.version());
        response->set(http::field::content_type, "text/plain");
        response->body() = "This origin may not connect to the debug bridge.\n";
        response->keep_alive(false);
        response->prepare_payload();
        http::async_write(ws_.next_layer(), *response,
                          [self = shared_from_this(), response](beast::error_code, std::size_t) {
                              beast::error_code ignored;
                              // The client may already be gone, so an error here changes nothing.
                              self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both,
                                                                       ignored);
                          });
    }

    // Called after the handshake and then after each written reply, so a connection has one
    // message in work at a time and replies go out in the order of the messages.
    void read_next() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_message(ec);
        });
    }

    void on_message(beast::error_code ec) {
        if (ec)
            return;  // closed or broken: the handler ends with the connection
        const bool binary = ws_.got_binary();
        // Makes room behind the message without changing its size. This may move the buffer, so
        // data is fetched afterwards.
        buffer_.prepare(simdjson::SIMDJSON_PADDING);  // the JSON reader reads a little past the end
        auto data = buffer_.data();
        // The message may be altered in place by the base64 decoder, which is why the buffer is
        // passed as writable and emptied right after.
        reply_ = handle_message(static_cast<char*>(data.data()), data.size(),
                                data.size() + simdjson::SIMDJSON_PADDING, binary);
        // The next read appends to the buffer, so the finished message has to be taken out first.
        buffer_.consume(buffer_.size());
        // consume empties the buffer but keeps its memory; past 1 << 20, that is 1048576 bytes, a
        // new buffer takes its place.
        if (buffer_.capacity() > KEPT_CAPACITY_BYTES)
            buffer_ = receive_buffer();
        // Replies go out as text frames, also when the message was binary.
        ws_.text(true);
        // net::buffer refers to the string without copying it; reply_ is a member so that it
        // outlives the write.
        ws_.async_write(net::buffer(reply_),
                        [self = shared_from_this()](beast::error_code ec2, std::size_t) {
                            // Giving memory back takes a moment after a large upload: the reply
                            // goes first.
                            release_large_parser();
                            // After a failed write no new operation is started, and the session
                            // goes away with this handler.
                            if (!ec2)
                                self->read_next();
                        });
    }

    using receive_buffer = beast::basic_flat_buffer<large_buffer_allocator<char>>;

    websocket::stream<beast::tcp_stream> ws_;
    receive_buffer buffer_;
    http::request<http::string_body> request_;
    std::string reply_;
};

// Errors that waiting may cure, as opposed to those of a single connection, after which accepting
// can go on at once.
bool is_resource_shortage(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

class listener : public std::enable_shared_from_this<listener> {
  public:
    // Opens, binds and listens but does not accept yet. A step that fails throws, and
    // start_ws_server decides whether that address can be left out.
    listener(net::io_context& loop, const tcp::endpoint& endpoint) : acceptor_(loop), retry_(loop) {
        acceptor_.open(endpoint.protocol());
#ifndef _WIN32
        // Lets a restarted bridge listen while old connections linger in TIME_WAIT. (On Windows
        // this option would let another program take the port, so it stays off there.)
        acceptor_.set_option(net::socket_base::reuse_address(true));
#endif
        // Keeps this socket to IPv6; IPv4 addresses get a listener of their own.
        if (endpoint.address().is_v6())
            acceptor_.set_option(net::ip::v6_only(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    // Every way through here arms the next accept: a listener that stops accepting would leave
    // browsers connecting to a port that never answers.
    void accept_next() {
        try {
            acceptor_.async_accept(
                [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                    self->on_accept(ec, std::move(socket));
                });
        } catch (const std::exception&) {
            // Starting the accept may itself throw, for example when memory is short; the timer
            // then brings control back here later.
            back_off();
        }
    }

  private:
    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (!acceptor_.is_open())
            return;
        if (is_resource_shortage(ec)) {
            // Logged once per shortage: with a retry every 100 milliseconds the line would
            // otherwise repeat about ten times a second. The flag is cleared by the next accept
            // that does not end in a shortage.
            if (!short_of_resources_) {
                std::cerr << "debug-bridge: cannot take a new connection now (" << ec.message()
                          << "); it waits until other connections close." << std::endl;
            }
            short_of_resources_ = true;
            back_off();
            return;
        }
        short_of_resources_ = false;
        // Another error concerns this one connection, which is skipped while the listener goes on.
        if (!ec)
            start_session(std::move(socket));
        accept_next();
    }

    // Keeps exceptions to itself, so that a connection that cannot be set up does not stop
    // on_accept from reaching accept_next.
    static void start_session(tcp::socket socket) {
        try {
            std::make_shared<session>(std::move(socket))->run();
        } catch (const std::exception& e) {
            std::cerr << "debug-bridge: could not set up a connection: " << e.what() << std::endl;
        }
    }

    void back_off() {
        retry_.expires_after(ACCEPT_BACKOFF);
        // The error code is ignored on purpose of the rule above accept_next: a wait that ended
        // early still arms the next accept.
        retry_.async_wait([self = shared_from_this()](beast::error_code) { self->accept_next(); });
    }

    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    bool short_of_resources_ = false;
};

}  // namespace

#ifdef _WIN32
namespace {

// COM and LPT with one digit, where Windows counts the superscripts 1, 2 and 3 (UTF-8) as digits.
bool is_numbered_device(std::string_view stem) {
    // Expects the stem in capitals without extension or trailing blanks, as is_bare_file_name
    // prepares it. "COM1" leaves "1" and matches; "COM10" leaves two digits and "COM" none, so
    // both are ordinary names.
    if (!stem.starts_with("COM") && !stem.starts_with("LPT"))
        return false;
    const std::string_view number = stem.substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
           number == "\xc2\xb2" || number == "\xc2\xb3";
}

}  // namespace
#endif

// Accepts a name that stays inside the folder it is joined to. The device and separator rules
// further down apply on Windows alone; elsewhere a backslash or colon is an ordinary character.
bool is_bare_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    // System calls end a path at a zero byte, so the file opened would have a shorter name than
    // the one checked.
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return false;
#ifdef _WIN32
    if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
        return false;
    // Windows finds a device name whatever extension or blanks follow it: "nul .txt" is cut to
    // "nul ", then "nul", raised to "NUL" and refused.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (auto& c : stem)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* reserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* r : reserved) {
        if (stem == r)
            return false;
    }
    if (is_numbered_device(stem))
        return false;
#endif
    return true;
}

// Turns whatever happens while handling the message into a reply. capacity must be at least size
// plus SIMDJSON_PADDING, and the bytes at data may be overwritten.
std::string handle_message(char* data, std::size_t size, std::size_t capacity, bool binary) {
    std::optional<std::string> type_for_log;
    // Collects the lines logged while the message is handled; tell_failure puts the last of them
    // before the error line. Optional so that it can be ended early.
    std::optional<output_capture> logged(std::in_place);
    std::string failure;
    try {
        // Declared outside the branch because data points into it until the command is done.
        std::string transcoded;
        if (binary) {
            transcoded = binary_message_to_utf8(std::string_view(data, size));
            // simdjson reads past the end, so the copy needs the same spare room as the receive
            // buffer. Reserving may move the text, so data is taken afterwards.
            transcoded.reserve(transcoded.size() + simdjson::SIMDJSON_PADDING);
            data = transcoded.data();
            size = transcoded.size();
            capacity = transcoded.capacity();
        } else if (std::string_view(data, size).starts_with("\xef\xbb\xbf")) {
            throw command_error("the message is not valid JSON (it begins with a byte-order mark)");
        }
        // The document below is local to this block and gone before release_large_parser may
        // replace the parser.
        od::parser& parser = json_parser();
        od::document doc;
        try {
            doc = parser.iterate(simdjson::padded_string_view(data, size, capacity));
            // Only an object can be a command; anything else fails whether valid or not.
            if (doc.type() != od::json_type::object)
                throw command_error("the message is not a JSON object");
            // Nothing has been stored or sent to GDB yet, so a message that breaks off half way
            // changes nothing.
            validate_value(doc);
            // Once the whole input is consumed, simdjson reports OUT_OF_BOUNDS for the current
            // location. For "{} {}" it still finds a place to read, and the message is refused.
            if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
                throw command_error(
                    "the message is not valid JSON (extra data after the document)");
            // Validation has used up the document; process_command reads it from the start again.
            doc.rewind();
        } catch (const simdjson::simdjson_error& e) {
            throw command_error(std::string("the message is not valid JSON (") + e.what() + ")");
        }
        reply r;
        try {
            r = process_command(doc, type_for_log);
        } catch (const simdjson::simdjson_error& e) {
            // The document was valid, so a reader error at this point is worded differently from
            // the one above.
            throw command_error(std::string("the message could not be read (") + e.what() + ")");
        }
        // Tells the listener of a success, so that an earlier failure no longer stands.
        if (outcome_told)
            outcome_told(std::nullopt);
        return write_reply(r);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    // Fetched while the capture still exists, which is then ended before log_failure writes its
    // own line.
    const std::vector<std::string> lines = logged->lines();
    logged.reset();
    tell_failure(lines, log_failure(failure, type_for_log));
    // The page gets the generic status; the details go to the log and the outcome listener.
    return write_reply({std::string(GENERIC_ERROR_STATUS), std::nullopt});
}

// Must not run while a document of this parser is in use; session calls it once the reply has been
// written. For a small parser it does nothing.
void release_large_parser() {
    od::parser& parser = json_parser();
    if (parser.capacity() > KEPT_CAPACITY_BYTES)
        parser = od::parser{};
}

// For callers whose text has no spare room behind it. The size is taken before the string grows,
// so the padding does not count as part of the message.
std::string handle_message(std::string message, bool binary) {
    const std::size_t size = message.size();
    message.resize(size + simdjson::SIMDJSON_PADDING);
    return handle_message(message.data(), size, message.size(), binary);
}

// Takes no lock, so it has to be called before messages are handled on another thread.
void set_outcome_listener(outcome_listener listener) {
    outcome_told = std::move(listener);
}

void start_ws_server(boost::asio::io_context& loop) {
    std::vector<tcp::endpoint> endpoints = {
        tcp::endpoint(net::ip::make_address("127.0.0.1"), WS_PORT),
        tcp::endpoint(net::ip::make_address("::1"), WS_PORT)};
    // Any further loopback address that this machine's own name resolves to.
    beast::error_code ec;
    tcp::resolver resolver(loop);
    // A failed lookup only sets ec and yields no entries, which leaves the two fixed addresses.
    for (const auto& entry : resolver.resolve("localhost", std::to_string(WS_PORT), ec)) {
        const auto address = entry.endpoint().address();
        // Keeps the endpoint off the network even if the name resolves to an outside address.
        if (!address.is_loopback())
            continue;
        if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end()) {
            endpoints.push_back(entry.endpoint());
        }
    }
    // Every address listens or none: a listener left open after another failed would take
    // connections that nobody serves.
    std::vector<std::shared_ptr<listener>> listeners;
    // When one address fails for good, the exception destroys the vector and with it the listeners
    // opened so far, which closes their ports.
    for (const auto& endpoint : endpoints) {
        try {
            listeners.push_back(std::make_shared<listener>(loop, endpoint));
        } catch (const boost::system::system_error& e) {
            // A machine without IPv6 simply has no ::1; a port in use is a real failure.
            if (e.code() == boost::system::errc::address_not_available ||
                e.code() == net::error::address_family_not_supported) {
                continue;
            }
            const std::string text =
                "cannot listen on port " + std::to_string(WS_PORT) + " at " +
                endpoint.address().to_string() + ": " + e.code().message() +
                ". Is another debug bridge already running? Close it (or the program using that "
                "port) and start the bridge again.";
            // A type of its own, so that the caller can tell a port in use from other failures.
            if (e.code() == net::error::address_in_use)
                throw endpoint_in_use(text);
            throw std::runtime_error(text);
        }
    }
    if (listeners.empty())
        throw std::runtime_error("no loopback address to listen on");
    // Accepting starts once all addresses are open. From then on the pending operations keep the
    // listeners alive, not this vector.
    for (const auto& l : listeners)
        l->accept_next();
}

}  // namespace bridge
