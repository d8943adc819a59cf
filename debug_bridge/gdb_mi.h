#pragma once

// The GDB/MI controller: runs one GDB process, writes one command line at a time and returns
// GDB's answer as parsed MI records.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class QProcess;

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
inline constexpr std::string_view KIND_OUTPUT = "output";              // any line that is not MI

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

// Parses one line (without its line end). Never throws: a line that is not MI becomes a record
// of the kind "output" that carries the line.
record parse_record(std::string_view line);

// Base of the controller's failures.
class error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class start_error : public error {
  public:
    using error::error;
};
class not_running_error : public error {
  public:
    using error::error;
};
class timeout_error : public error {
  public:
    using error::error;
};
class access_error : public error {
  public:
    using error::error;
};

// Owns one GDB process. Every member but end() and pid() must be called on the thread that
// constructed the controller; that thread needs no Qt event loop (all waits are blocking).
//
// Each command goes out with a token of its own in front (GDB/MI allows one before a console
// command and repeats it on the result record), so an answer is known by its token: a late
// answer to a command that was given up on is never taken for the answer of a later one.
class controller {
  public:
    // Starts arguments[0] with the rest as its arguments; throws start_error.
    explicit controller(const std::vector<std::string>& arguments);
    ~controller();
    controller(const controller&) = delete;
    controller& operator=(const controller&) = delete;

    // Kills the current GDB if it still runs and starts the same program again, with nothing
    // kept of the old one; throws start_error.
    void restart();

    // Writes `line` and a line end, then returns the records GDB printed, in order: first those
    // printed since the last write, then the answer. The answer is complete when the result
    // record carrying this command's token and a prompt after it have arrived. Otherwise it
    // returns what came within `limit`; throws timeout_error when nothing came at all,
    // not_running_error when GDB has ended.
    std::vector<record> write(std::string_view line, std::chrono::milliseconds limit);

    // True when the last write returned with its complete answer.
    bool last_write_answered() const { return answered_; }

    // Waits until GDB prints a line that the next write will return, at most `limit`.
    // True when there is such output. Never throws.
    bool wait_for_output(std::chrono::milliseconds limit);

    // True while GDB has reported that the target runs (*running) and not yet that it stopped
    // (*stopped, the program's exit, or an answer to a command sent meanwhile: a GDB that runs
    // the target in the foreground reads no command until the target stops), as far as GDB's
    // output has arrived.
    bool target_running();

    // Halts the running target the way a debugger's Pause does: interrupts GDB, which
    // interrupts the remote server, and waits at most `limit` for GDB to report the stop and to
    // answer the commands it was holding. What GDB printed until then is dropped: it belongs to
    // the request that gave up. True when the target is no longer running.
    bool interrupt(std::chrono::milliseconds limit);

    // Kills GDB. Safe from any thread, also while another thread is blocked in write().
    void end();

    // The process id, 0 once GDB is known to have ended.
    std::int64_t pid() const { return pid_.load(); }

  private:
    void start();
    void read_available();
    void parse_lines();
    std::optional<std::uint64_t> note_result(const record& parsed);
    void note_running();
    bool wait_readable(std::chrono::steady_clock::time_point deadline);
    std::vector<record> take_answer();

    std::vector<std::string> arguments_;
    std::unique_ptr<QProcess> process_;
    std::atomic<std::int64_t> pid_{0};
    std::string unread_;                    // bytes read from GDB but not yet a whole line
    std::vector<record> pending_;           // records not yet returned by a write
    std::deque<std::uint64_t> unanswered_;  // tokens written whose result has not come
    std::uint64_t next_token_ = 1;
    std::uint64_t current_token_ = 0;  // of the write under way, 0 between writes
    bool current_result_seen_ = false;
    std::size_t answer_end_ = 0;  // when not 0: pending_ up to here is the current answer
    bool target_running_ = false;
    std::uint64_t last_token_before_running_ = 0;  // commands after it were sent while it ran
    bool answered_ = false;
};

}  // namespace bridge::gdb_mi
