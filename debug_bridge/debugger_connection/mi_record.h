#pragma once

// GDB/MI output records: the values they carry and the parser of one output line.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bridge::gdb_mi {

struct value;

// One `name=value` pair of a tuple or of a record's payload.
struct result;

// A tuple keeps GDB's order; names may repeat, lookups take the first.
using tuple = std::vector<result>;
// A list of results (`[frame={...},frame={...}]`) is kept as a list of one-entry tuples.
using list = std::vector<value>;

// A GDB/MI value: a c-string (escapes decoded, so it holds raw bytes), a tuple or a list.
struct value {
    std::variant<std::string, tuple, list> data;

    value() = default;
    // Defined below, once `result` is complete: building the variant needs its destructor.
    value(std::string text);
    value(tuple entries);
    value(list items);

    bool is_string() const { return std::holds_alternative<std::string>(data); }
    bool is_tuple() const { return std::holds_alternative<tuple>(data); }
    bool is_list() const { return std::holds_alternative<list>(data); }

    // Typed access that fails loudly (throws access_error) when the value has another shape.
    const std::string& as_string() const;
    const tuple& as_tuple() const;
    const list& as_list() const;

    bool operator==(const value&) const = default;
};

struct result {
    std::string name;
    gdb_mi::value value;

    bool operator==(const result&) const = default;
};

inline value::value(std::string text) : data(std::move(text)) {}
inline value::value(tuple entries) : data(std::move(entries)) {}
inline value::value(list items) : data(std::move(items)) {}

// The first entry called `name`, or nullptr.
const value* find(const tuple& entries, std::string_view name);
// The entry called `name`; throws access_error when there is none.
const value& at(const tuple& entries, std::string_view name);

// Kinds of record. Only exec-async records (`*...`) have the kind "notify".
inline constexpr std::string_view KIND_RESULT = "result";              // ^done ^error ...
inline constexpr std::string_view KIND_EXEC_ASYNC = "notify";          // *stopped *running ...
inline constexpr std::string_view KIND_STATUS_ASYNC = "status";        // +download ...
inline constexpr std::string_view KIND_NOTIFY_ASYNC = "notify_async";  // =breakpoint-created ...
inline constexpr std::string_view KIND_CONSOLE = "console";            // ~"..."
inline constexpr std::string_view KIND_TARGET = "target";              // @"..."
inline constexpr std::string_view KIND_LOG = "log";                    // &"..."
inline constexpr std::string_view KIND_PROMPT = "prompt";              // (gdb)
// A log line that the controller knows for GDB's echo of a command the bridge wrote: the
// command's text, no word of GDB's about the target.
inline constexpr std::string_view KIND_ECHO = "echo";
inline constexpr std::string_view KIND_OUTPUT = "output";  // any line that is not MI

// One line of GDB's output.
struct record {
    std::string kind;
    // The class word of result and async records ("done", "stopped"); empty for the others.
    std::string record_class;
    // Result and async records: a tuple of their results. Stream records: the decoded text.
    // Output records: the line as GDB printed it. Prompt: an empty text.
    value payload;
    // The digits of the optional token in front of a result or async record.
    std::string token;

    bool operator==(const record&) const = default;
};

// Failures of the controller and of typed access derive from this.
class error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class access_error : public error {
  public:
    using error::error;
};

// Parses one line (without its line end). Never throws: a line that is not MI becomes a record
// of the kind "output" that carries the line.
record parse_record(std::string_view line);

}  // namespace bridge::gdb_mi
