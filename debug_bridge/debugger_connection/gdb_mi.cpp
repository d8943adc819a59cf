#include "gdb_mi.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "driver_limits.h"
#include "gdb_answers.h"
#include "gdb_error_stream.h"
#include "gdb_process.h"
#include "gdb_text.h"
#include "mi_lines.h"

namespace bridge::gdb_mi {

// ---------------------------------------------------------------------------------------------
// Controller

namespace {

using clock = std::chrono::steady_clock;

// A block nests at most as deep as the command text that opened it; more "end"s than this for
// one command mean GDB reads something else, and more would only be read as commands.
constexpr int MAX_BLOCK_ENDS = 8;

#ifdef _WIN32
constexpr std::chrono::milliseconds::rep DEFAULT_STOP_NUDGE_MS = 100;
#else
constexpr std::chrono::milliseconds::rep DEFAULT_STOP_NUDGE_MS = 0;
#endif
std::atomic<std::chrono::milliseconds::rep> stop_nudge_ms{DEFAULT_STOP_NUDGE_MS};

// After a bare "end" at the limit: how long a GDB that sat in a block takes to run it and answer.
constexpr std::chrono::milliseconds BLOCK_END_GRACE{1000};

// GDB in its asynchronous mode drops a connection that the debugger server closed while the
// target ran without printing a word (seen with GDB 13 and gdbserver killed mid-run): the target
// would seem to run until the wait's bound. So while the target runs and GDB is quiet this long,
// the controller asks GDB which processes it debugs; an answer without one means the connection
// went.
constexpr std::chrono::milliseconds CONNECTION_CHECK_INTERVAL{1000};
constexpr std::string_view CONNECTION_CHECK = "-list-thread-groups";
// GDB answers the check at once unless it is stuck on a server that does not answer.
constexpr std::chrono::seconds CONNECTION_CHECK_ANSWER_LIMIT{GDB_COMMAND_TIMEOUT_SEC};

// Waits are cut into slices this long, so that a close request ends them soon.
constexpr std::chrono::milliseconds CLOSE_CHECK_SLICE{100};

// GDB's word that the server let a packet go unanswered: a command that prints only these is
// waiting, not working.
bool says_server_silent(const record& parsed) {
    return parsed.kind == KIND_CONSOLE && parsed.payload.is_string() &&
           parsed.payload.as_string().ends_with("Ignoring packet error, continuing...\n");
}

// An answer to the connection check lists the process GDB debugs with its "pid" while it is
// there.
bool lists_a_live_process(const record& answer) {
    if (answer.record_class != "done" || !answer.payload.is_tuple())
        return true;  // no answer to read: assume nothing changed
    const value* groups = find(answer.payload.as_tuple(), "groups");
    if (groups == nullptr || !groups->is_list())
        return true;
    for (const value& group : groups->as_list()) {
        if (group.is_tuple() && find(group.as_tuple(), "pid") != nullptr)
            return true;
    }
    return false;
}

std::string describe(const std::vector<std::string>& arguments) {
    return arguments.empty() ? std::string("(nothing)") : arguments.front();
}

std::chrono::milliseconds left_until(clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()));
}

}  // namespace

void set_stop_nudge_interval(std::chrono::milliseconds interval) {
    stop_nudge_ms = interval.count();
}

std::chrono::milliseconds stop_nudge_interval() {
    return std::chrono::milliseconds(stop_nudge_ms);
}

controller::controller(const std::vector<std::string>& arguments) : arguments_(arguments) {
    if (arguments_.empty())
        throw start_error("no program to start");
    start();
}

controller::~controller() {
    end();
    // Reap it here, so that QProcess does not kill it a second time.
    process_->waitForFinished(5000);
    pass_on_error_stream(*process_);
}

void controller::start() {
    process_ = std::make_unique<QProcess>();
    QStringList rest;
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        rest << QString::fromStdString(arguments_[i]);
    }
    // GDB's error stream is read apart from its MI output: see pass_on_error_stream.
    process_->setProcessChannelMode(QProcess::SeparateChannels);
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
    pass_on_error_stream(*process_);
    state_ = gdb_state{};
    start();
}

void controller::end() {
    gdb_process::kill(pid_.exchange(0));
}

void controller::end_properly(std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    // Every step gets a little time even when an earlier one took it all: GDB answers these at
    // once unless it is stuck, and the kill below follows anyway.
    const auto left = [&] { return std::max(left_until(deadline), CLOSE_CHECK_SLICE); };
    ending_ = true;
    try {
        if (running()) {
            if (target_running())
                interrupt(left(), left());
            if (has_target())
                write("-target-detach", left());
            send(tokened(next_token_++, "-gdb-exit"));
            if (process_->waitForFinished(static_cast<int>(left().count())))
                gdb_ended();
        }
    } catch (const std::exception&) {
        // Whatever failed, the kill below ends GDB.
    }
    ending_ = false;
    end();
}

void controller::abandon() {
    end();
    state_.abandoned = true;
}

not_running_error controller::gdb_ended() {
    if (const std::int64_t pid = pid_.exchange(0); pid > 0)
        gdb_process::ended(pid);
    state_.current_token = 0;
    return not_running_error("GDB is not running");
}

void controller::read_available() {
    // A zero wait reads what the pipe holds now without blocking.
    while (process_->waitForReadyRead(0)) {
    }
    state_.unread += process_->readAllStandardOutput().toStdString();
    pass_on_error_stream(*process_);
    parse_lines();
}

void controller::parse_lines() {
    std::size_t start = 0;
    for (std::size_t end; (end = state_.unread.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string_view line(state_.unread.data() + start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        record parsed = parse_record(line);
        if (gdb_text::gdb_code_page() != 0)
            strings_to_utf8(parsed.payload);
        if (take_echo(parsed))
            parsed.kind = KIND_ECHO;
        if (state_.stray_quit && parsed.kind == KIND_LOG && parsed.payload.is_string() &&
            parsed.payload.as_string() == "Quit\n") {
            state_.stray_quit = false;
            continue;
        }
        if (state_.drop_next_prompt && parsed.kind == KIND_PROMPT) {
            state_.drop_next_prompt = false;
            continue;
        }
        if (says_server_silent(parsed))
            state_.packet_given_up = true;
        else
            state_.last_progress = clock::now();
        note_record(parsed);
        if (keeping_output_)
            output_.add(parsed);
        if (parsed.kind == KIND_RESULT && state_.check_token != 0 &&
            token_of(parsed) == state_.check_token) {
            // The connection check's answer is the controller's own.
            note_connection_check(parsed);
            continue;
        }
        const bool completes =
            parsed.kind == KIND_PROMPT && state_.current_result_seen && state_.answer_end == 0;
        state_.pending.push_back(std::move(parsed));
        if (completes)
            state_.answer_end = state_.pending.size();
    }
    state_.unread.erase(0, start);
}

// What a record tells of the target and of a block GDB reads.
void controller::note_record(const record& parsed) {
    if (parsed.kind == KIND_RESULT && note_aborted_run(parsed))
        return;  // its words came as log lines before it
    if (parsed.kind == KIND_RESULT) {
        if (parsed.record_class == "error" && parsed.payload.is_tuple()) {
            if (const value* msg = find(parsed.payload.as_tuple(), "msg");
                msg != nullptr && msg->is_string()) {
                note_target_words(msg->as_string());
            }
        }
        const auto answered = note_result(parsed);
        if (parsed.record_class == "running") {
            mark_running();
            state_.running_token = token_of(parsed).value_or(0);
        }
        if (answered)
            state_.body_prompts = 0;  // whatever block there was has been run
    } else if (parsed.kind == KIND_EXEC_ASYNC && parsed.record_class == "running") {
        mark_running();
    } else if ((parsed.kind == KIND_EXEC_ASYNC && parsed.record_class == "stopped") ||
               (parsed.kind == KIND_NOTIFY_ASYNC && parsed.record_class == "thread-group-exited")) {
        // The program's end, or the end of the connection to the target, stops it too.
        state_.target_running = false;
        state_.interrupt_pending = false;
        if (parsed.record_class == "thread-group-exited")
            state_.has_target = false;
    } else if (parsed.kind == KIND_NOTIFY_ASYNC && parsed.record_class == "thread-group-started") {
        state_.has_target = true;
        state_.connection_lost = false;
    } else if (parsed.kind == KIND_LOG && parsed.payload.is_string()) {
        note_target_words(parsed.payload.as_string());
    } else if (is_body_prompt(parsed) && state_.current_token != 0 && !state_.current_result_seen) {
        ++state_.body_prompts;
    }
}

// A run that GDB started (^running) and then gave up before the target moved (a breakpoint it
// could not insert): the same token comes again with ^error, and no stop record follows.
bool controller::note_aborted_run(const record& parsed) {
    const auto token = token_of(parsed);
    // The target's stop or GDB's report that it went may come between the two.
    if (parsed.record_class != "error" || state_.running_token == 0 || !token ||
        *token != state_.running_token) {
        return false;
    }
    state_.target_running = false;
    state_.interrupt_pending = false;
    state_.running_token = 0;
    if (*token == state_.current_token)
        state_.last_result = parsed;
    state_.aborted_run = parsed;
    return true;
}

std::optional<record> controller::take_aborted_run() {
    std::optional<record> taken = std::move(state_.aborted_run);
    state_.aborted_run.reset();
    return taken;
}

std::optional<std::uint64_t> controller::note_result(const record& parsed) {
    std::optional<std::uint64_t> token = token_of(parsed);
    if (!token) {
        // Our bare "end"s that GDB read at top level are answered without a token.
        if (state_.bare_ends_unanswered > 0) {
            --state_.bare_ends_unanswered;
            return std::nullopt;
        }
        // Otherwise (no GDB we know prints one) it answers the oldest command.
        if (state_.unanswered.empty())
            return std::nullopt;
        token = state_.unanswered.front();
    }
    const auto found = std::find(state_.unanswered.begin(), state_.unanswered.end(), *token);
    if (found == state_.unanswered.end())
        return std::nullopt;  // an answer to nothing we wrote
    state_.unanswered.erase(found);
    std::erase_if(state_.echoes, [&](const auto& echo) { return echo.first == *token; });
    if (*token == state_.current_token) {
        state_.stray_quit = false;  // it would have come before this answer
        state_.current_result_seen = true;
        state_.last_result = parsed;
    }
    return token;
}

// The connection checks of a run start a check interval after it.
void controller::mark_running() {
    if (!state_.target_running)
        state_.last_check = clock::now();
    state_.target_running = true;
}

void controller::note_target_words(std::string_view text) {
    if (says_target_gone(text)) {
        state_.has_target = false;
        state_.target_running = false;
        state_.interrupt_pending = false;
    }
}

void controller::note_connection_check(const record& parsed) {
    state_.check_token = 0;
    state_.drop_next_prompt = true;
    if (lists_a_live_process(parsed)) {
        state_.has_target = true;
        return;
    }
    if (!state_.has_target)
        return;
    state_.has_target = false;
    state_.connection_lost = true;
    state_.target_running = false;
    state_.interrupt_pending = false;
}

bool controller::has_target() {
    if (process_->state() == QProcess::Running)
        read_available();
    return state_.has_target;
}

bool controller::take_connection_lost() {
    return std::exchange(state_.connection_lost, false);
}

void controller::throw_if_closing() {
    if (closing_.load() && !ending_)
        throw closing_error("the bridge is closing");
}

bool controller::wait_readable(clock::time_point deadline) {
    for (;;) {
        throw_if_closing();
        const auto left = left_until(deadline);
        if (left.count() == 0)
            return false;
        const auto slice = std::min(left, CLOSE_CHECK_SLICE);
        if (process_->waitForReadyRead(static_cast<int>(slice.count())))
            break;
        if (process_->state() != QProcess::Running)
            return false;
    }
    read_available();
    return true;
}

bool controller::wait_readable_while_running(clock::time_point deadline) {
    const auto nudge_interval = stop_nudge_interval();
    for (;;) {
        auto step = deadline;
        if (nudge_interval.count() > 0)
            step = std::min(step, clock::now() + nudge_interval);
        step = std::min(
            step, state_.last_check + (state_.check_token == 0 ? CONNECTION_CHECK_INTERVAL
                                                               : CONNECTION_CHECK_ANSWER_LIMIT));
        if (wait_readable(std::max(step, clock::now() + std::chrono::milliseconds(1))))
            return true;
        if (!state_.target_running || clock::now() >= deadline ||
            process_->state() != QProcess::Running) {
            return false;
        }
        if (state_.check_token != 0 &&
            clock::now() >= state_.last_check + CONNECTION_CHECK_ANSWER_LIMIT) {
            end_unanswered_check();
        } else if (state_.check_token == 0 &&
                   clock::now() >= state_.last_check + CONNECTION_CHECK_INTERVAL) {
            check_connection();  // a line on GDB's input: a nudge too
        } else if (nudge_interval.count() > 0) {
            nudge();
        }
    }
}

// GDB reads no command while it waits for a debugger server that does not answer (a run's
// packets to a hung OpenOCD): the interrupts of end_unfinished() end that wait, the second by
// dropping the connection. The server's silence is told once by take_server_silence().
void controller::end_unanswered_check() {
    state_.server_silent = true;
    const auto answered = [&] { return state_.check_token == 0 || !state_.target_running; };
    // In a run GDB takes the first interrupt only after all the run's packets have gone
    // unanswered, half a minute: the second, which drops the connection, follows soon.
    for (const std::chrono::milliseconds limit :
         {std::chrono::milliseconds(SECOND_INTERRUPT_LIMIT),
          std::chrono::milliseconds(SECOND_INTERRUPT_LIMIT)}) {
        if (!gdb_process::interrupt(pid_.load()))
            break;
        const auto deadline = clock::now() + limit;
        while (!answered() && wait_readable(deadline)) {
        }
        if (answered())
            return;
    }
    if (process_->state() != QProcess::Running)
        throw gdb_ended();
    abandon();
    throw timeout_error(
        "GDB answered nothing while the target ran, not even interrupts; GDB was "
        "ended");
}

bool controller::take_server_silence() {
    return std::exchange(state_.server_silent, false);
}

// Asks GDB which processes it debugs; note_connection_check() reads the answer.
void controller::check_connection() {
    const std::uint64_t token = next_token_++;
    state_.unanswered.push_back(token);
    state_.check_token = token;
    state_.last_check = clock::now();
    send(tokened(token, std::string(CONNECTION_CHECK)));
}

// Its answer is no write's: it goes with the records of the next one.
void controller::nudge() {
    const std::uint64_t token = next_token_++;
    state_.unanswered.push_back(token);
    send(tokened(token, "-gdb-show mi-async"));
}

void controller::send(std::string_view text) {
    process_->write(text.data(), static_cast<qint64>(text.size()));
    // A pipe takes a command line at once; the wait only hands it over.
    process_->waitForBytesWritten(1000);
}

// No token: inside a block it would make the line body text.
void controller::send_bare_end() {
    ++state_.bare_ends_unanswered;
    expect_echo(0, "end");
    send("end\n");
}

// One "end" for each body line GDB asked for.
void controller::close_blocks_prompted() {
    while (state_.body_prompts > 0 && state_.ends_this_write < MAX_BLOCK_ENDS) {
        --state_.body_prompts;
        ++state_.ends_this_write;
        send_bare_end();
    }
}

// GDB reads some blocks without prompting ("thread apply" runs its command that way). A command
// still held at the limit while nothing runs gets one "end", which a GDB that is merely slow
// answers later with a harmless error, and a short grace to answer. True when it came.
bool controller::close_block_held_at_limit() {
    if (state_.current_result_seen || state_.target_running ||
        state_.ends_this_write >= MAX_BLOCK_ENDS)
        return false;
    ++state_.ends_this_write;
    send_bare_end();
    const auto deadline = clock::now() + BLOCK_END_GRACE;
    while (state_.answer_end == 0 && wait_readable(deadline))
        close_blocks_prompted();
    return state_.answer_end != 0;
}

std::vector<record> controller::take_answer() {
    const std::size_t end = state_.answer_end != 0 ? state_.answer_end : state_.pending.size();
    std::vector<record> answer(
        std::make_move_iterator(state_.pending.begin()),
        std::make_move_iterator(state_.pending.begin() + static_cast<std::ptrdiff_t>(end)));
    state_.pending.erase(state_.pending.begin(),
                         state_.pending.begin() + static_cast<std::ptrdiff_t>(end));
    state_.answered = state_.answer_end != 0;
    state_.current_token = 0;
    state_.current_result_seen = false;
    state_.answer_end = 0;
    return answer;
}

std::vector<record> controller::take_pending() {
    std::vector<record> taken = std::move(state_.pending);
    state_.pending.clear();
    return taken;
}

std::vector<record> controller::write(std::string_view line, std::chrono::milliseconds limit) {
    state_.answered = false;
    state_.last_result.reset();
    if (line.find_first_of("\r\n") != std::string_view::npos) {
        // A second line would be a second command whose answer every later write would take.
        throw error("a GDB command must be one line");
    }
    // Before anything is written: text that GDB cannot read is refused whole.
    const std::string gdb_line = gdb_text::to_gdb(line);
    if (process_->state() != QProcess::Running)
        throw gdb_ended();
    read_available();
    if (process_->state() != QProcess::Running)
        throw gdb_ended();

    const std::uint64_t token = next_token_++;
    state_.unanswered.push_back(token);
    state_.current_token = token;
    state_.current_result_seen = false;
    state_.answer_end = 0;
    state_.body_prompts = 0;
    state_.ends_this_write = 0;
    // The bare "end"s of an earlier write have been read, echoed or not, by now.
    std::erase_if(state_.echoes, [](const auto& echo) { return echo.first == 0; });
    expect_echo(token, line);
    send(tokened(token, gdb_line));

    const auto bound =
        clock::now() + std::max(limit, std::chrono::milliseconds(COMMAND_OUTPUT_BOUND));
    state_.last_progress = clock::now();
    state_.packet_given_up = false;
    while (state_.answer_end == 0) {
        if (wait_readable(std::min(state_.last_progress + limit, bound))) {
            close_blocks_prompted();
            // The server has left a packet unanswered for GDB's whole wait already.
            if (state_.answer_end == 0 && state_.packet_given_up)
                end_unfinished("the debugger server left GDB's packets unanswered during \"" +
                               std::string(line) + "\"");
            continue;
        }
        if (process_->state() != QProcess::Running) {
            read_available();
            if (state_.answer_end != 0)
                break;
            throw gdb_ended();
        }
        end_unfinished(clock::now() >= bound
                           ? "\"" + std::string(line) + "\" was still going after " +
                                 std::to_string(COMMAND_OUTPUT_BOUND.count()) + " s"
                           : "GDB printed nothing for " + std::to_string(limit.count()) +
                                 " ms after \"" + std::string(line) + "\"");
    }
    return take_answer();
}

// The command under way passed its limit (`what` says how): GDB is interrupted and ends it
// ("Quit"), or finishes it just then; either way its answer is taken here and never left for the
// next command. Returns when the command finished after all; throws unfinished_error when GDB ended
// it, timeout_error (GDB ended) when GDB answered nothing.
void controller::end_unfinished(const std::string& what) {
    if (ending_)
        throw timeout_error(what + "; the bridge is closing, and GDB is ended");  // no waits
    const bool sent = gdb_process::interrupt(pid_.load());
    // Without a way to interrupt GDB, a block read without prompting is the one thing that ends.
    bool answered = sent ? await_answer(INTERRUPT_ANSWER_LIMIT) : close_block_held_at_limit();
    bool dropped = false;
    if (sent && !answered && process_->state() == QProcess::Running) {
        dropped = gdb_process::interrupt(pid_.load()) && await_answer(SECOND_INTERRUPT_LIMIT);
        answered = dropped;
    }
    if (answered) {
        const auto message =
            state_.last_result ? error_message(*state_.last_result) : std::optional<std::string>();
        if (!message && !dropped) {
            // It finished just before the interrupt, which GDB then takes at its prompt with a
            // "Quit" line of its own: no word of the next command's.
            state_.stray_quit = sent;
            return;
        }
        // An error other than "Quit" may have come before GDB saw the interrupt.
        state_.stray_quit = sent && message != "Quit";
        const auto records = take_answer();
        dropped = dropped || lost_target(records);
        throw unfinished_error(what + (dropped ? "; GDB ended it when interrupted, dropping the "
                                                 "connection to the debugger server"
                                               : "; GDB ended it when interrupted"),
                               dropped);
    }
    if (process_->state() != QProcess::Running) {
        read_available();
        throw gdb_ended();
    }
    abandon();
    throw timeout_error(what + " and did not answer the interrupt; GDB was ended");
}

// Waits for the answer of the command under way. True when it came.
bool controller::await_answer(std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    while (state_.answer_end == 0 && wait_readable(deadline)) {
    }
    return state_.answer_end != 0;
}

void controller::expect_echo(std::uint64_t token, std::string_view written) {
    // MI commands (a leading '-') are not echoed.
    if (!written.starts_with('-'))
        state_.echoes.emplace_back(token, std::string(written) + '\n');
}

// True for GDB's echo of a command the bridge wrote, which is then no longer expected.
bool controller::take_echo(const record& parsed) {
    if (parsed.kind != KIND_LOG || !parsed.payload.is_string())
        return false;
    const auto echo = std::find_if(state_.echoes.begin(), state_.echoes.end(), [&](const auto& e) {
        return e.second == parsed.payload.as_string();
    });
    if (echo == state_.echoes.end())
        return false;
    state_.echoes.erase(echo);
    return true;
}

bool controller::wait_for_output(std::chrono::milliseconds limit) {
    if (process_->state() != QProcess::Running)
        return !state_.pending.empty();
    read_available();
    const auto deadline = clock::now() + limit;
    while (state_.pending.empty() && wait_readable(deadline)) {
    }
    return !state_.pending.empty();
}

std::vector<record> controller::wait_while_running(std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    if (process_->state() == QProcess::Running)
        read_available();
    while (state_.target_running && process_->state() == QProcess::Running &&
           wait_readable_while_running(deadline)) {
    }
    if (process_->state() != QProcess::Running) {
        read_available();
        if (state_.pending.empty())
            throw gdb_ended();
    }
    return take_pending();
}

bool controller::target_running() {
    if (process_->state() == QProcess::Running)
        read_available();
    return state_.target_running;
}

bool controller::running() {
    if (process_->state() == QProcess::Running)
        read_available();
    if (process_->state() == QProcess::Running)
        return true;
    if (pid_ != 0)
        gdb_ended();  // forgets the process id: another process may get it now
    return false;
}

controller::halt_outcome controller::interrupt(std::chrono::milliseconds answer_limit,
                                               std::chrono::milliseconds stop_limit) {
    if (!target_running())
        return halt_outcome::halted;
    if (!state_.interrupt_pending) {
        write("-exec-interrupt", answer_limit);
        if (state_.last_result && state_.last_result->record_class == "error") {
            // Nothing runs that GDB could interrupt ("The program is not being run."): the
            // connection ended without a stop record.
            state_.target_running = false;
        } else if (state_.target_running) {
            state_.interrupt_pending = true;
        }
    }
    const auto deadline = clock::now() + stop_limit;
    while (state_.target_running && wait_readable_while_running(deadline)) {
    }
    if (process_->state() != QProcess::Running && state_.target_running)
        throw gdb_ended();
    state_.pending.clear();
    return state_.target_running ? halt_outcome::not_halted : halt_outcome::halted;
}

void controller::begin_action_output() {
    // What has arrived by now was printed before the action was written.
    if (process_->state() == QProcess::Running)
        read_available();
    output_.clear();
    keeping_output_ = true;
}

void controller::add_action_output(std::string_view text) {
    if (keeping_output_)
        output_.add_text(text);
}

std::string controller::take_action_output() {
    keeping_output_ = false;
    std::string text = output_.text();
    output_.clear();
    return text;
}

}  // namespace bridge::gdb_mi
