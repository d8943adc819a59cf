#pragma once

// The GDB/MI controller: runs one GDB process, writes one command line at a time and returns
// GDB's answer as parsed MI records.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action_output.h"
#include "mi_record.h"

class QProcess;

namespace bridge::gdb_mi {

class start_error : public error {
  public:
    using error::error;
};
class not_running_error : public error {
  public:
    using error::error;
};
// GDB did not answer a command, not even the interrupt that should have ended it: GDB is stuck,
// and has been ended (abandoned()).
class timeout_error : public error {
  public:
    using error::error;
};
// A command did not finish within its limit, and GDB ended it when interrupted ("Quit"): GDB is
// the same usable process, and what the command printed has been taken with it.
class unfinished_error : public error {
  public:
    explicit unfinished_error(const std::string& what, bool connection_dropped = false)
        : error(what), connection_dropped_(connection_dropped) {}
    // GDB dropped its connection to the server as it ended the command (a second interrupt).
    bool connection_dropped() const noexcept { return connection_dropped_; }

  private:
    bool connection_dropped_;
};
// The bridge is closing: a wait under way ends at once, so that GDB can be ended properly.
class closing_error : public error {
  public:
    using error::error;
};

// GDB for Windows in its asynchronous mode notices the running target's stop only when a line
// arrives on its input (seen with GDB 13 under Wine: a stop was reported with the next command,
// seconds late). So while the controller waits for a stop, it writes a harmless command
// ("-gdb-show mi-async") whenever GDB has been quiet this long. Zero, the default on other
// systems, turns it off.
void set_stop_nudge_interval(std::chrono::milliseconds interval);
std::chrono::milliseconds stop_nudge_interval();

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
    // printed since the last write, then the answer, which is complete when the result record
    // carrying this command's token and a prompt after it have arrived. Nothing else is written
    // to GDB meanwhile, so every line between the write and its result is this command's.
    //
    // `limit` counts from GDB's last line: a command that keeps printing goes on, up to
    // COMMAND_OUTPUT_BOUND in all. A command still unanswered then is interrupted inside GDB
    // and its answer to that awaited: unfinished_error when GDB ended it ("Quit"), the answer as
    // usual when it finished after all. A GDB that answers not even the interrupt is ended
    // (timeout_error); not_running_error when GDB has ended.
    //
    // A command can make GDB read the lines after it as the body of a block ("if", "commands",
    // also when built at run time by "eval"); GDB would then take every later command as body
    // text and answer none of them. So when GDB prompts for a body line a bare "end" (no token:
    // inside a block a token would make it body text) closes the block, a bounded number of
    // times; a block GDB reads without prompting ends with the interrupt at the limit.
    std::vector<record> write(std::string_view line, std::chrono::milliseconds limit);

    // True when the last write returned with its complete answer.
    bool last_write_answered() const { return state_.answered; }
    // The result record that answered the last write, if it came.
    const std::optional<record>& last_write_result() const { return state_.last_result; }

    // Waits until GDB prints a line that the next write will return, at most `limit`.
    // True when there is such output. Never throws.
    bool wait_for_output(std::chrono::milliseconds limit);

    // Waits at most `limit` for GDB to report that the running target stopped, and returns what
    // GDB printed meanwhile; throws not_running_error when GDB has ended.
    std::vector<record> wait_while_running(std::chrono::milliseconds limit);

    // True while GDB has reported that the target runs (^running, *running) and not yet that it
    // stopped (*stopped, or the end of the program or of the connection to it), as far as GDB's
    // output has arrived.
    bool target_running();

    // True while GDB runs.
    bool running();

    // True while GDB is connected to a target it can halt and run: from GDB's report that the
    // remote process is there (=thread-group-started) until its report, or the bridge's finding,
    // that it has gone (=thread-group-exited, "Remote connection closed", "The program is not
    // being run", or an answer to the connection check that lists no process).
    bool has_target();

    // True once, after the connection to the target went away without GDB saying so (the
    // debugger server closed while the target ran: GDB then prints nothing at all).
    bool take_connection_lost();

    // True once, after GDB answered nothing for a while as the target ran, waiting on a debugger
    // server that did not answer, and was interrupted out of it.
    bool take_server_silence();

    enum class halt_outcome {
        halted,      // the target is stopped
        not_halted,  // GDB took the interrupt, but no stop came within the limit
    };

    // Halts the running target the way a debugger's Pause does: "-exec-interrupt", which GDB
    // passes on to the remote server, then at most `stop_limit` for the stop. While an interrupt
    // is pending (taken, no stop yet) no second one is sent, only the stop awaited: GDB would
    // take a second one for a target that does not respond, ask whether to stop debugging it
    // and, with nobody to answer, drop the connection. What GDB printed until then is dropped:
    // it belongs to the request that gave up or had to wait. "-exec-interrupt" is written as
    // any command is, with `answer_limit`, and fails as write() does.
    halt_outcome interrupt(std::chrono::milliseconds answer_limit,
                           std::chrono::milliseconds stop_limit);

    // True from GDB's acceptance of an interrupt until the target's stop.
    bool interrupt_pending() const { return state_.interrupt_pending; }

    // The error with which GDB gave up a run it had reported started (^running, then ^error for
    // the same command: a breakpoint it could not insert), once; the target did not move.
    std::optional<record> take_aborted_run();

    // Kills GDB and whatever it started. Safe from any thread, also while another thread is
    // blocked in write().
    void end();

    // From any thread: every wait under way or to come ends within a fraction of a second with
    // closing_error, except those of the proper end (end_properly()), so that the thread that
    // owns GDB can end it soon.
    void request_close() { closing_.store(true); }

    // Leaves the target running and ends GDB the way a debugger does when it closes: a running
    // target is halted, GDB detaches from it (the debugger server lets it run) and exits; GDB
    // is killed when it has not ended within `limit`. Never throws.
    void end_properly(std::chrono::milliseconds limit);

    // Ends GDB for good because it stopped answering: abandoned() stays true until restart().
    void abandon();
    bool abandoned() const { return state_.abandoned; }

    // GDB's words for one action (action_output.h): what GDB printed before begin_action_output()
    // is left out, what it prints from then on is kept until take_action_output(), which ends the
    // keeping and returns it.
    void begin_action_output();
    std::string take_action_output();
    // Adds the bridge's own line to the words being kept (GDB's answer that is in no stream).
    void add_action_output(std::string_view text);

    // The process id, 0 once GDB is known to have ended.
    std::int64_t pid() const { return pid_.load(); }

  private:
    void start();
    void read_available();
    void parse_lines();
    void note_record(const record& parsed);
    bool note_aborted_run(const record& parsed);
    std::optional<std::uint64_t> note_result(const record& parsed);
    bool wait_readable(std::chrono::steady_clock::time_point deadline);
    bool wait_readable_while_running(std::chrono::steady_clock::time_point deadline);
    void nudge();
    void check_connection();
    void end_unanswered_check();
    void mark_running();
    void note_connection_check(const record& parsed);
    void note_target_words(std::string_view text);
    void throw_if_closing();
    void send(std::string_view text);
    void send_bare_end();
    void close_blocks_prompted();
    bool close_block_held_at_limit();
    void expect_echo(std::uint64_t token, std::string_view written);
    bool take_echo(const record& parsed);
    void end_unfinished(const std::string& what);
    bool await_answer(std::chrono::milliseconds limit);
    std::vector<record> take_answer();
    std::vector<record> take_pending();
    not_running_error gdb_ended();

    // What the controller knows of the GDB process it runs now; a restart starts it afresh.
    struct gdb_state {
        std::string unread;                    // bytes read from GDB but not yet a whole line
        std::vector<record> pending;           // records not yet returned by a write
        std::deque<std::uint64_t> unanswered;  // tokens written whose result has not come
        std::uint64_t current_token = 0;       // of the write under way, 0 between writes
        bool current_result_seen = false;
        std::optional<record> last_result;
        std::size_t answer_end = 0;  // when not 0: pending up to here is the current answer
        bool target_running = false;
        bool interrupt_pending = false;
        std::uint64_t running_token = 0;  // of the command GDB last answered ^running
        std::optional<record> aborted_run;
        bool answered = false;
        int body_prompts = 0;          // GDB asked for a block's body line and got no "end" yet
        int ends_this_write = 0;       // bare "end"s written for the write under way
        int bare_ends_unanswered = 0;  // at top level each draws a result without a token
        bool abandoned = false;        // ended by abandon()
        bool has_target = false;
        bool connection_lost = false;
        bool server_silent = false;
        // When GDB last printed a line that shows the command under way working.
        std::chrono::steady_clock::time_point last_progress{};
        bool packet_given_up = false;   // GDB said the server left a packet unanswered
        std::uint64_t check_token = 0;  // of the connection check in flight
        bool drop_next_prompt = false;  // the check's prompt, no write's business
        // GDB echoes a console command as a log line: the text the bridge wrote (by the token it
        // went with, 0 for a bare "end"), until GDB has echoed or answered it.
        std::deque<std::pair<std::uint64_t, std::string>> echoes;
        // An interrupt reached GDB after the command it was meant for had finished: GDB says
        // "Quit" at its prompt, which belongs to no command.
        bool stray_quit = false;
        std::chrono::steady_clock::time_point last_check{};
    };

    std::vector<std::string> arguments_;
    std::unique_ptr<QProcess> process_;
    std::atomic<std::int64_t> pid_{0};
    std::atomic<bool> closing_{false};
    bool ending_ = false;           // inside end_properly(): its waits go on
    std::uint64_t next_token_ = 1;  // never reset: a token is never used twice
    gdb_state state_;
    action_output output_;
    bool keeping_output_ = false;
};

}  // namespace bridge::gdb_mi
