#include "gdb_mi.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <iterator>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "base/log_text.h"
#include "gdb_process.h"
#include "gdb_text.h"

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

std::string describe(const std::vector<std::string>& arguments) {
    return arguments.empty() ? std::string("(nothing)") : arguments.front();
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// GDB takes digits in front of a command as its token. Before a console command a blank keeps
// the command's own leading digits apart; GDB skips it. An MI command (leading '-') must follow
// the token directly, so blanks in front of it go.
std::string tokened(std::uint64_t token, std::string_view line) {
    std::string_view command = line;
    while (!command.empty() && is_blank(command.front()))
        command.remove_prefix(1);
    std::string text = std::to_string(token);
    if (command.starts_with('-')) {
        line = command;
    } else {
        text += ' ';
    }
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

// GDB asks for each line of a block's body with ">" on the console, indented by the depth of
// the block ("if" and "while" print " >").
bool is_body_prompt(const record& parsed) {
    if (parsed.kind != KIND_CONSOLE || !parsed.payload.is_string())
        return false;
    std::string_view text = parsed.payload.as_string();
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text == ">";
}

// GDB's text in its code page (a GDB for Windows prints in the ANSI code page, raw or as octal
// escapes) as UTF-8, once the escapes are decoded.
void strings_to_utf8(value& item) {
    if (auto* text = std::get_if<std::string>(&item.data)) {
        *text = gdb_text::from_gdb(*text);
    } else if (auto* entries = std::get_if<tuple>(&item.data)) {
        for (auto& entry : *entries)
            strings_to_utf8(entry.value);
    } else if (auto* items = std::get_if<list>(&item.data)) {
        for (auto& element : *items)
            strings_to_utf8(element);
    }
}

// One line of GDB's error stream on ours, where the log stamps it: in UTF-8 and as one log line.
void pass_on_error_line(QByteArrayView line) {
    if (line.endsWith('\r'))
        line.chop(1);
    const std::string text = gdb_text::from_gdb(std::string_view(line.data(), line.size()));
    std::cerr << ("GDB (error stream): " + log_text(text) + "\n") << std::flush;
}

// GDB's error stream is no part of the MI output, but it says why GDB (or the launcher that
// starts it) failed. QProcess gathers it while the controller waits for standard output (its
// blocking waits read both pipes, so GDB never stalls on a full one); here its whole lines go on,
// and once GDB has ended, what is left of a last line.
void pass_on_error_stream(QProcess& process) {
    process.setReadChannel(QProcess::StandardError);
    while (process.canReadLine()) {
        const QByteArray line = process.readLine();
        pass_on_error_line(QByteArrayView(line).chopped(1));
    }
    if (process.state() == QProcess::NotRunning && process.bytesAvailable() > 0)
        pass_on_error_line(process.readAll());
    process.setReadChannel(QProcess::StandardOutput);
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
    unread_.clear();
    pending_.clear();
    unanswered_.clear();
    current_token_ = 0;
    current_result_seen_ = false;
    last_result_.reset();
    answer_end_ = 0;
    target_running_ = false;
    interrupt_pending_ = false;
    running_token_ = 0;
    aborted_run_.reset();
    answered_ = false;
    body_prompts_ = 0;
    ends_this_write_ = 0;
    bare_ends_unanswered_ = 0;
    start();
}

void controller::end() {
    gdb_process::kill(pid_.exchange(0));
}

not_running_error controller::gdb_ended() {
    if (const std::int64_t pid = pid_.exchange(0); pid > 0)
        gdb_process::ended(pid);
    current_token_ = 0;
    return not_running_error("GDB is not running");
}

void controller::read_available() {
    // A zero wait reads what the pipe holds now without blocking.
    while (process_->waitForReadyRead(0)) {
    }
    unread_ += process_->readAllStandardOutput().toStdString();
    pass_on_error_stream(*process_);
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
        if (gdb_text::gdb_code_page() != 0)
            strings_to_utf8(parsed.payload);
        note_record(parsed);
        const bool completes =
            parsed.kind == KIND_PROMPT && current_result_seen_ && answer_end_ == 0;
        pending_.push_back(std::move(parsed));
        if (completes)
            answer_end_ = pending_.size();
    }
    unread_.erase(0, start);
}

// What a record tells of the target and of a block GDB reads.
void controller::note_record(const record& parsed) {
    if (parsed.kind == KIND_RESULT && note_aborted_run(parsed))
        return;
    if (parsed.kind == KIND_RESULT) {
        const auto answered = note_result(parsed);
        if (parsed.record_class == "running") {
            target_running_ = true;
            running_token_ = token_of(parsed).value_or(0);
        }
        if (answered)
            body_prompts_ = 0;  // whatever block there was has been run
    } else if (parsed.kind == KIND_EXEC_ASYNC && parsed.record_class == "running") {
        target_running_ = true;
    } else if ((parsed.kind == KIND_EXEC_ASYNC && parsed.record_class == "stopped") ||
               (parsed.kind == KIND_NOTIFY_ASYNC && parsed.record_class == "thread-group-exited")) {
        // The program's end, or the end of the connection to the target, stops it too.
        target_running_ = false;
        interrupt_pending_ = false;
    } else if (is_body_prompt(parsed) && current_token_ != 0 && !current_result_seen_) {
        ++body_prompts_;
    }
}

// A run that GDB started (^running) and then gave up before the target moved (a breakpoint it
// could not insert): the same token comes again with ^error, and no stop record follows.
bool controller::note_aborted_run(const record& parsed) {
    const auto token = token_of(parsed);
    if (parsed.record_class != "error" || !target_running_ || running_token_ == 0 || !token ||
        *token != running_token_) {
        return false;
    }
    target_running_ = false;
    interrupt_pending_ = false;
    running_token_ = 0;
    if (*token == current_token_)
        last_result_ = parsed;
    aborted_run_ = parsed;
    return true;
}

std::optional<record> controller::take_aborted_run() {
    std::optional<record> taken = std::move(aborted_run_);
    aborted_run_.reset();
    return taken;
}

std::optional<std::uint64_t> controller::note_result(const record& parsed) {
    std::optional<std::uint64_t> token = token_of(parsed);
    if (!token) {
        // Our bare "end"s that GDB read at top level are answered without a token.
        if (bare_ends_unanswered_ > 0) {
            --bare_ends_unanswered_;
            return std::nullopt;
        }
        // Otherwise (no GDB we know prints one) it answers the oldest command.
        if (unanswered_.empty())
            return std::nullopt;
        token = unanswered_.front();
    }
    const auto found = std::find(unanswered_.begin(), unanswered_.end(), *token);
    if (found == unanswered_.end())
        return std::nullopt;  // an answer to nothing we wrote
    unanswered_.erase(found);
    if (*token == current_token_) {
        current_result_seen_ = true;
        last_result_ = parsed;
    }
    return token;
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

bool controller::wait_readable_while_running(clock::time_point deadline) {
    const auto interval = stop_nudge_interval();
    if (interval.count() <= 0)
        return wait_readable(deadline);
    for (;;) {
        if (wait_readable(std::min(deadline, clock::now() + interval)))
            return true;
        if (!target_running_ || clock::now() >= deadline ||
            process_->state() != QProcess::Running) {
            return false;
        }
        nudge();
    }
}

// Its answer is no write's: it goes with the records of the next one.
void controller::nudge() {
    const std::uint64_t token = next_token_++;
    unanswered_.push_back(token);
    send(tokened(token, "-gdb-show mi-async"));
}

void controller::send(std::string_view text) {
    process_->write(text.data(), static_cast<qint64>(text.size()));
    // A pipe takes a command line at once; the wait only hands it over.
    process_->waitForBytesWritten(1000);
}

// One "end" for each body line GDB asked for.
void controller::close_blocks_prompted() {
    while (body_prompts_ > 0 && ends_this_write_ < MAX_BLOCK_ENDS) {
        --body_prompts_;
        ++ends_this_write_;
        ++bare_ends_unanswered_;
        send("end\n");
    }
}

// GDB reads some blocks without prompting ("thread apply" runs its command that way). A command
// still held at the limit while nothing runs gets one "end", which a GDB that is merely slow
// answers later with a harmless error, and a short grace to answer. True when it came.
bool controller::close_block_held_at_limit() {
    if (current_result_seen_ || target_running_ || ends_this_write_ >= MAX_BLOCK_ENDS)
        return false;
    ++ends_this_write_;
    ++bare_ends_unanswered_;
    send("end\n");
    const auto deadline = clock::now() + BLOCK_END_GRACE;
    while (answer_end_ == 0 && wait_readable(deadline))
        close_blocks_prompted();
    return answer_end_ != 0;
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

std::vector<record> controller::take_pending() {
    std::vector<record> taken = std::move(pending_);
    pending_.clear();
    return taken;
}

std::vector<record> controller::write(std::string_view line, std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    answered_ = false;
    last_result_.reset();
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
    unanswered_.push_back(token);
    current_token_ = token;
    current_result_seen_ = false;
    answer_end_ = 0;
    body_prompts_ = 0;
    ends_this_write_ = 0;
    send(tokened(token, gdb_line));

    while (answer_end_ == 0) {
        if (wait_readable(deadline)) {
            close_blocks_prompted();
            continue;
        }
        if (process_->state() == QProcess::Running) {
            close_block_held_at_limit();
            break;  // the limit passed
        }
        read_available();
        if (answer_end_ != 0)
            break;
        throw gdb_ended();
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

std::vector<record> controller::wait_while_running(std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    if (process_->state() == QProcess::Running)
        read_available();
    while (target_running_ && process_->state() == QProcess::Running &&
           wait_readable_while_running(deadline)) {
    }
    if (process_->state() != QProcess::Running) {
        read_available();
        if (pending_.empty())
            throw gdb_ended();
    }
    return take_pending();
}

bool controller::target_running() {
    if (process_->state() == QProcess::Running)
        read_available();
    return target_running_;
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
    if (!interrupt_pending_) {
        write("-exec-interrupt", answer_limit);
        if (!answered_) {
            // GDB printed something, but never took the interrupt.
            throw timeout_error("GDB did not take the interrupt within " +
                                std::to_string(answer_limit.count()) + " ms");
        }
        if (last_result_ && last_result_->record_class == "error") {
            // Nothing runs that GDB could interrupt ("The program is not being run."): the
            // connection ended without a stop record.
            target_running_ = false;
        } else if (target_running_) {
            interrupt_pending_ = true;
        }
    }
    const auto deadline = clock::now() + stop_limit;
    while (target_running_ && wait_readable_while_running(deadline)) {
    }
    if (process_->state() != QProcess::Running && target_running_)
        throw gdb_ended();
    pending_.clear();
    return target_running_ ? halt_outcome::not_halted : halt_outcome::halted;
}

}  // namespace bridge::gdb_mi
