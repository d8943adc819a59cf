#include "mi_record.h"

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

}  // namespace bridge::gdb_mi
