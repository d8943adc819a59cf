#include "gdb_mi.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "gdb_process.h"

namespace bridge::gdb_mi {

// ---------------------------------------------------------------------------------------------
// Values

const std::string& value::as_string() const {
    if (const auto* text = std::get_if<std::string>(&data))
        return *text;
    throw access_error("GDB/MI value is not a string");
}

const tuple& value::as_tuple() const {
    if (const auto* entries = std::get_if<tuple>(&data))
        return *entries;
    throw access_error("GDB/MI value is not a tuple");
}

const list& value::as_list() const {
    if (const auto* items = std::get_if<list>(&data))
        return *items;
    throw access_error("GDB/MI value is not a list");
}

const value* find(const tuple& entries, std::string_view name) {
    for (const auto& entry : entries) {
        if (entry.name == name)
            return &entry.value;
    }
    return nullptr;
}

const value& at(const tuple& entries, std::string_view name) {
    if (const value* found = find(entries, name))
        return *found;
    throw access_error("GDB/MI tuple has no '" + std::string(name) + "'");
}

// ---------------------------------------------------------------------------------------------
// Parser of one output line, after GDB's manual ("GDB/MI Output Syntax"):
//
//   output               -> ( out-of-band-record )* [ result-record ] "(gdb)" nl
//   result-record        -> [ token ] "^" result-class ( "," result )* nl
//   out-of-band-record   -> async-record | stream-record
//   async-record         -> exec-async-output | status-async-output | notify-async-output
//   exec-async-output    -> [ token ] "*" async-output nl
//   status-async-output  -> [ token ] "+" async-output nl
//   notify-async-output  -> [ token ] "=" async-output nl
//   async-output         -> async-class ( "," result )*
//   result-class         -> "done" | "running" | "connected" | "error" | "exit"
//   async-class          -> "stopped" | others
//   result               -> variable "=" value
//   variable             -> string
//   value                -> const | tuple | list
//   const                -> c-string
//   tuple                -> "{}" | "{" result ( "," result )* "}"
//   list                 -> "[]" | "[" value ( "," value )* "]" | "[" result ( "," result )* "]"
//   stream-record        -> console-stream-output | target-stream-output | log-stream-output
//   console-stream-output -> "~" c-string nl
//   target-stream-output -> "@" c-string nl
//   log-stream-output    -> "&" c-string nl
//   nl                   -> CR | CR-LF
//   token                -> any sequence of digits
//
// c-string is a C string literal: GDB escapes \ and " and writes control and non-ASCII bytes as
// \n \t \r \b \f \v \e \a or as octal \NNN; the decoded text holds the raw bytes.
// The controller splits lines, so the parser sees one line without its line end. Anything that
// does not match (the program's own output, a cut or garbled line) is an "output" record.

namespace {

struct not_mi {};

// Deep enough for any GDB answer, shallow enough that garbage like "[[[[..." cannot exhaust
// the stack.
constexpr int MAX_NESTING = 200;

class line_parser {
  public:
    explicit line_parser(std::string_view line) : text_(line) {}

    record parse() {
        record parsed;
        while (pos_ < text_.size() && is_digit(text_[pos_]))
            ++pos_;
        parsed.token = std::string(text_.substr(0, pos_));
        if (at_end())
            throw not_mi{};
        const char marker = text_[pos_++];
        switch (marker) {
            case '^':
                parsed.kind = KIND_RESULT;
                break;
            case '*':
                parsed.kind = KIND_EXEC_ASYNC;
                break;
            case '+':
                parsed.kind = KIND_STATUS_ASYNC;
                break;
            case '=':
                parsed.kind = KIND_NOTIFY_ASYNC;
                break;
            case '~':
            case '@':
            case '&':
                if (!parsed.token.empty())
                    throw not_mi{};
                parsed.kind = marker == '~' ? KIND_CONSOLE : marker == '@' ? KIND_TARGET : KIND_LOG;
                parsed.payload = c_string();
                expect_end();
                return parsed;
            default:
                throw not_mi{};
        }
        parsed.record_class = word();
        if (parsed.kind == KIND_RESULT && !is_result_class(parsed.record_class))
            throw not_mi{};
        tuple results;
        while (!at_end()) {
            expect(',');
            // GDB's "+download,{...}" carries a value without a name; keep it under "".
            const char c = peek();
            if (c == '"' || c == '{' || c == '[') {
                results.push_back(result{"", any_value(0)});
            } else {
                results.push_back(named_result(0));
            }
        }
        parsed.payload = std::move(results);
        return parsed;
    }

  private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    static bool is_result_class(std::string_view word) {
        return word == "done" || word == "running" || word == "connected" || word == "error" ||
               word == "exit";
    }

    static bool is_word_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
               c == '_';
    }

    // Variables are plain names in practice; take anything up to the structural characters.
    static bool is_variable_char(char c) {
        return c != '=' && c != ',' && c != '{' && c != '}' && c != '[' && c != ']' && c != '"' &&
               c != ' ' && c != '\t';
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    void expect(char c) {
        if (peek() != c)
            throw not_mi{};
        ++pos_;
    }
    void expect_end() const {
        if (!at_end())
            throw not_mi{};
    }

    std::string word() {
        const std::size_t start = pos_;
        while (!at_end() && is_word_char(text_[pos_]))
            ++pos_;
        if (pos_ == start)
            throw not_mi{};
        return std::string(text_.substr(start, pos_ - start));
    }

    std::string variable() {
        const std::size_t start = pos_;
        while (!at_end() && is_variable_char(text_[pos_]))
            ++pos_;
        if (pos_ == start)
            throw not_mi{};
        return std::string(text_.substr(start, pos_ - start));
    }

    result named_result(int depth) {
        result entry;
        entry.name = variable();
        expect('=');
        entry.value = any_value(depth);
        return entry;
    }

    value any_value(int depth) {
        if (depth > MAX_NESTING)
            throw not_mi{};
        switch (peek()) {
            case '"':
                return c_string();
            case '{':
                return tuple_value(depth + 1);
            case '[':
                return list_value(depth + 1);
            default:
                throw not_mi{};
        }
    }

    value tuple_value(int depth) {
        expect('{');
        tuple entries;
        if (peek() == '}') {
            ++pos_;
            return entries;
        }
        for (;;) {
            entries.push_back(named_result(depth));
            if (peek() == '}') {
                ++pos_;
                return entries;
            }
            expect(',');
        }
    }

    value list_value(int depth) {
        expect('[');
        list items;
        if (peek() == ']') {
            ++pos_;
            return items;
        }
        for (;;) {
            const char c = peek();
            if (c == '"' || c == '{' || c == '[') {
                items.push_back(any_value(depth));
            } else {
                items.emplace_back(tuple{named_result(depth)});
            }
            if (peek() == ']') {
                ++pos_;
                return items;
            }
            expect(',');
        }
    }

    std::string c_string() {
        expect('"');
        std::string decoded;
        for (;;) {
            if (at_end())
                throw not_mi{};  // unterminated
            const char c = text_[pos_++];
            if (c == '"')
                return decoded;
            if (c != '\\') {
                decoded += c;
                continue;
            }
            if (at_end())
                throw not_mi{};
            const char escaped = text_[pos_++];
            switch (escaped) {
                case 'n':
                    decoded += '\n';
                    break;
                case 't':
                    decoded += '\t';
                    break;
                case 'r':
                    decoded += '\r';
                    break;
                case 'b':
                    decoded += '\b';
                    break;
                case 'f':
                    decoded += '\f';
                    break;
                case 'v':
                    decoded += '\v';
                    break;
                case 'a':
                    decoded += '\a';
                    break;
                case 'e':
                    decoded += '\x1b';
                    break;
                default:
                    if (escaped >= '0' && escaped <= '7') {
                        unsigned code = static_cast<unsigned>(escaped - '0');
                        for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i) {
                            code = code * 8 + static_cast<unsigned>(text_[pos_++] - '0');
                        }
                        if (code > 0xff)
                            throw not_mi{};
                        decoded += static_cast<char>(code);
                    } else {
                        // \" \\ \' and anything GDB might add: the character itself.
                        decoded += escaped;
                    }
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

record parse_record(std::string_view line) {
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\r')) {
        trimmed.remove_suffix(1);
    }
    if (trimmed == "(gdb)")
        return record{std::string(KIND_PROMPT), "", value{std::string()}, ""};
    try {
        return line_parser(line).parse();
    } catch (const not_mi&) {
        return record{std::string(KIND_OUTPUT), "", value{std::string(line)}, ""};
    }
}

// ---------------------------------------------------------------------------------------------
// Controller

namespace {

using clock = std::chrono::steady_clock;

std::string describe(const std::vector<std::string>& arguments) {
    return arguments.empty() ? std::string("(nothing)") : arguments.front();
}

// GDB takes digits in front of a command as its token. Before a console command a blank keeps
// the command's own leading digits apart; GDB skips it. An MI command (leading '-') must follow
// the token directly.
std::string tokened(std::uint64_t token, std::string_view line) {
    std::string text = std::to_string(token);
    if (line.empty() || line.front() != '-')
        text += ' ';
    text += line;
    text += '\n';
    return text;
}

std::optional<std::uint64_t> token_of(const record& parsed) {
    if (parsed.token.empty())
        return std::nullopt;
    std::uint64_t token = 0;
    const char* first = parsed.token.data();
    const char* last = first + parsed.token.size();
    const auto [end, failure] = std::from_chars(first, last, token);
    if (failure != std::errc() || end != last)
        return std::nullopt;
    return token;
}

std::chrono::milliseconds left_until(clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()));
}

}  // namespace

controller::controller(const std::vector<std::string>& arguments) : arguments_(arguments) {
    if (arguments_.empty())
        throw start_error("no program to start");
    start();
}

controller::~controller() {
    end();
    // Reap it here, so that QProcess does not kill it a second time.
    process_->waitForFinished(5000);
}

void controller::start() {
    process_ = std::make_unique<QProcess>();
    QStringList rest;
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        rest << QString::fromStdString(arguments_[i]);
    }
    // GDB's own error stream goes to ours: it is no part of the MI output, and a pipe that
    // nobody reads would fill up and stall GDB.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    gdb_process::prepare(*process_);
    process_->start(QString::fromStdString(arguments_.front()), rest, QIODevice::ReadWrite);
    if (!process_->waitForStarted()) {
        throw start_error("cannot start " + describe(arguments_) + ": " +
                          process_->errorString().toStdString());
    }
    pid_ = process_->processId();
    gdb_process::started(pid_);
}

void controller::restart() {
    end();
    process_->waitForFinished(5000);
    unread_.clear();
    pending_.clear();
    unanswered_.clear();
    current_token_ = 0;
    current_result_seen_ = false;
    answer_end_ = 0;
    target_running_ = false;
    last_token_before_running_ = 0;
    answered_ = false;
    start();
}

void controller::end() {
    gdb_process::kill(pid_.exchange(0));
}

void controller::read_available() {
    // A zero wait reads what the pipe holds now without blocking.
    while (process_->waitForReadyRead(0)) {
    }
    unread_ += process_->readAllStandardOutput().toStdString();
    parse_lines();
}

void controller::parse_lines() {
    std::size_t start = 0;
    for (std::size_t end; (end = unread_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(unread_.data() + start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        record parsed = parse_record(line);
        if (parsed.kind == KIND_RESULT) {
            const auto answered = note_result(parsed);
            if (parsed.record_class == "running") {
                note_running();
            } else if (answered && *answered > last_token_before_running_) {
                // GDB answered a command sent while the target ran: it reads commands again,
                // so nothing runs in the foreground any more (the connection was lost, say,
                // which GDB reports without a stop record).
                target_running_ = false;
            }
        } else if (parsed.kind == KIND_EXEC_ASYNC && parsed.record_class == "running") {
            note_running();
        } else if ((parsed.kind == KIND_EXEC_ASYNC && parsed.record_class == "stopped") ||
                   (parsed.kind == KIND_NOTIFY_ASYNC &&
                    parsed.record_class == "thread-group-exited")) {
            target_running_ = false;
        }
        const bool completes =
            parsed.kind == KIND_PROMPT && current_result_seen_ && answer_end_ == 0;
        pending_.push_back(std::move(parsed));
        if (completes)
            answer_end_ = pending_.size();
    }
    unread_.erase(0, start);
}

std::optional<std::uint64_t> controller::note_result(const record& parsed) {
    std::optional<std::uint64_t> token = token_of(parsed);
    if (!token) {
        // A result without a token (no GDB we know prints one) answers the oldest command.
        if (unanswered_.empty())
            return std::nullopt;
        token = unanswered_.front();
    }
    const auto found = std::find(unanswered_.begin(), unanswered_.end(), *token);
    if (found == unanswered_.end())
        return std::nullopt;  // an answer to nothing we wrote
    unanswered_.erase(found);
    if (*token == current_token_)
        current_result_seen_ = true;
    return token;
}

void controller::note_running() {
    if (!target_running_)
        last_token_before_running_ = next_token_ - 1;
    target_running_ = true;
}

bool controller::wait_readable(clock::time_point deadline) {
    const auto left = left_until(deadline);
    if (left.count() == 0)
        return false;
    if (!process_->waitForReadyRead(static_cast<int>(left.count())))
        return false;
    read_available();
    return true;
}

std::vector<record> controller::take_answer() {
    const std::size_t end = answer_end_ != 0 ? answer_end_ : pending_.size();
    std::vector<record> answer(
        std::make_move_iterator(pending_.begin()),
        std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(end)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end));
    answered_ = answer_end_ != 0;
    current_token_ = 0;
    current_result_seen_ = false;
    answer_end_ = 0;
    return answer;
}

std::vector<record> controller::write(std::string_view line, std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    const auto not_running = [&] {
        pid_ = 0;
        return not_running_error("GDB is not running");
    };
    answered_ = false;
    if (line.find_first_of("\r\n") != std::string_view::npos) {
        // A second line would be a second command whose answer every later write would take.
        throw error("a GDB command must be one line");
    }
    if (process_->state() != QProcess::Running)
        throw not_running();
    read_available();
    if (process_->state() != QProcess::Running)
        throw not_running();

    const std::uint64_t token = next_token_++;
    const std::string command = tokened(token, line);
    process_->write(command.data(), static_cast<qint64>(command.size()));
    unanswered_.push_back(token);
    current_token_ = token;
    current_result_seen_ = false;
    answer_end_ = 0;
    while (process_->bytesToWrite() > 0) {
        const auto left = left_until(deadline);
        if (left.count() == 0 || !process_->waitForBytesWritten(static_cast<int>(left.count())))
            break;
    }

    while (answer_end_ == 0) {
        if (wait_readable(deadline))
            continue;
        if (process_->state() == QProcess::Running)
            break;  // the limit passed
        read_available();
        if (answer_end_ != 0)
            break;
        current_token_ = 0;
        throw not_running();
    }
    if (answer_end_ == 0 && pending_.empty()) {
        current_token_ = 0;
        throw timeout_error("GDB printed nothing within " + std::to_string(limit.count()) +
                            " ms after \"" + std::string(line) + "\"");
    }
    return take_answer();
}

bool controller::wait_for_output(std::chrono::milliseconds limit) {
    if (process_->state() != QProcess::Running)
        return !pending_.empty();
    read_available();
    const auto deadline = clock::now() + limit;
    while (pending_.empty() && wait_readable(deadline)) {
    }
    return !pending_.empty();
}

bool controller::target_running() {
    if (process_->state() == QProcess::Running)
        read_available();
    return target_running_;
}

bool controller::interrupt(std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    if (process_->state() != QProcess::Running)
        return false;
    read_available();
    bool sent = false;
    if (target_running_)
        sent = gdb_process::interrupt(pid_);
    if (target_running_ && !sent)
        return false;
    // The stop first; then the answers to what GDB read meanwhile, so that the next command
    // finds GDB idle.
    while (target_running_ && wait_readable(deadline)) {
    }
    while (!target_running_ && !unanswered_.empty() && wait_readable(deadline)) {
    }
    if (sent)
        gdb_process::interrupt_done();
    pending_.clear();
    return !target_running_;
}

}  // namespace bridge::gdb_mi
