// The GDB/MI controller against small shell scripts that behave like GDB in the ways that
// matter.

#include "debugger_connection/gdb_mi.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "logs/output_log.h"
#include "mi_record_print.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#endif

namespace {

using namespace bridge::gdb_mi;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Controller

// A stand-in for GDB: a shell script that reads command lines on standard input.
std::vector<std::string> script(const std::string& body) {
    return {"/bin/sh", "-c", body};
}

// Splits the line GDB reads into the controller's token and the command, as GDB does.
const std::string SPLIT_TOKEN =
    R"(command=${line#"${line%%[!0-9]*}"}; token=${line%"$command"}; command=${command# })";

// Answers every line like GDB answers a console command, the token on the result.
const std::string ECHO_GDB = "while IFS= read -r line; do " + SPLIT_TOKEN + R"(
  printf '&"%s\\n"\n%s^done,echo="%s"\n(gdb) \n' "$command" "$token" "$command"
done)";

std::vector<std::string> kinds(const std::vector<record>& records) {
    std::vector<std::string> found;
    for (const auto& r : records)
        found.push_back(r.kind + ":" + r.record_class);
    return found;
}

std::string echoed(const record& answer) {
    return at(answer.payload.as_tuple(), "echo").as_string();
}

TEST(Controller, ReturnsTheAnswerOfEachCommand) {
    controller gdb(script(ECHO_GDB));
    EXPECT_GT(gdb.pid(), 0);
    for (const char* command : {"info registers", "break main.c:5", ""}) {
        SCOPED_TRACE(command);
        const auto records = gdb.write(command, 5s);
        // GDB's echo of the command, known for what it is.
        ASSERT_EQ(kinds(records), (std::vector<std::string>{"echo:", "result:done", "prompt:"}));
        EXPECT_EQ(records[0].payload.as_string(), std::string(command) + "\n");
        EXPECT_EQ(echoed(records[1]), command);
    }
}

TEST(Controller, TakesCarriageReturnLineEndsAndLinesThatAreNotMi) {
    controller gdb(script(R"(read -r line; printf 'hello from the target\r\n^done\r\n(gdb) \r\n';
                            exec cat > /dev/null)"));
    const auto records = gdb.write("run", 5s);
    ASSERT_EQ(kinds(records), (std::vector<std::string>{"output:", "result:done", "prompt:"}));
    EXPECT_EQ(records[0].payload.as_string(), "hello from the target");
}

TEST(Controller, JoinsLinesThatArriveInPieces) {
    controller gdb(script(R"(read -r line; printf '^do'; sleep 0.2; printf 'ne,x="1"\n(gd';
                            sleep 0.2; printf 'b) \n'; exec cat > /dev/null)"));
    const auto records = gdb.write("go", 5s);
    ASSERT_EQ(kinds(records), (std::vector<std::string>{"result:done", "prompt:"}));
    EXPECT_EQ(at(records[0].payload.as_tuple(), "x").as_string(), "1");
}

TEST(Controller, OutputBetweenWritesComesWithTheNextWrite) {
    // Like "continue": the answer comes at once, the stop record later, outside any write.
    controller gdb(script(R"(read -r line; printf '^running\n*running,thread-id="all"\n(gdb) \n';
        sleep 0.2; printf '*stopped,reason="breakpoint-hit",frame={line="7"}\n(gdb) \n'
        )" + ECHO_GDB));
    const auto first = gdb.write("continue", 5s);
    EXPECT_EQ(kinds(first),
              (std::vector<std::string>{"result:running", "notify:running", "prompt:"}));
    ASSERT_TRUE(gdb.wait_for_output(10s));
    const auto second = gdb.write("info line", 5s);
    ASSERT_EQ(kinds(second), (std::vector<std::string>{
                                 "notify:stopped", "prompt:", "echo:", "result:done", "prompt:"}));
    EXPECT_EQ(echoed(second[3]), "info line");
}

// Like GDB at a command that takes long: "dump N" prints N lines and then waits (for a slow
// server), "hang" waits without a word, "waiting" says every 100 ms that a packet went
// unanswered, "slowdump" prints a line every 100 ms for a second and
// then answers, "deaf" waits and ignores interrupts. An interrupt (SIGINT) ends the command under
// way as GDB does: "Quit" and an ^error with its token. Every other command is answered at once,
// with its echo and a console line that names it.
std::vector<std::string> quitting_gdb() {
    return {"/bin/bash", "-c",
            R"(busy=; sleeper=
quit() { [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null; sleeper=
  [ -n "$busy" ] && printf '&"Quit\\n"\n%s^error,msg="Quit"\n(gdb) \n' "$busy"; busy=; }
trap quit INT
hang() { sleep 1000 & sleeper=$!; wait "$sleeper"; }
while IFS= read -r line; do )" +
                SPLIT_TOKEN + R"(
  busy=$token
  case "$command" in
    "dump "*) for i in $(seq "${command#dump }"); do printf '~"dump line %s\\n"\n' "$i"; done
              hang ;;
    hang) hang ;;
    waiting) got=; trap 'got=1' INT  # every line before the "Quit", as GDB prints them
             while [ -z "$got" ]; do printf '~"Ignoring packet error, continuing...\\n"\n'
               sleep 0.1; done
             trap quit INT; quit ;;
    slowdump) for i in 1 2 3 4 5 6 7 8 9 10; do printf '~"slow line %s\\n"\n' "$i"; sleep 0.1
              done; printf '%s^done\n(gdb) \n' "$token" ;;
    deaf) trap '' INT; sleep 1000 ;;
    *) printf '&"%s\\n"\n~"answer to %s\\n"\n%s^done\n(gdb) \n' "$command" "$command" "$token" ;;
  esac
  busy=
done)"};
}

std::string stream_text(const std::vector<record>& records) {
    std::string text;
    for (const auto& r : records) {
        if (r.kind == KIND_CONSOLE || r.kind == KIND_LOG)
            text += r.payload.as_string();
    }
    return text;
}

TEST(Controller, ACommandThatKeepsPrintingIsAwaitedPastItsLimit) {
    controller gdb(quitting_gdb());
    const auto records = gdb.write("slowdump", 300ms);
    ASSERT_TRUE(gdb.last_write_result().has_value());
    EXPECT_EQ(gdb.last_write_result()->record_class, "done");
    EXPECT_THAT(stream_text(records), ::testing::HasSubstr("slow line 10\n"));
    EXPECT_THAT(stream_text(records), ::testing::Not(::testing::HasSubstr("Quit")));
}

TEST(Controller, ACommandPastItsLimitIsEndedInsideGdbAndNothingOfItReachesTheNext) {
    struct unfinished_case {
        const char* command;
        const char* next;
    };
    const std::vector<unfinished_case> cases = {
        {"dump 40", "print 7"},  // printed, then went silent
        {"hang", "print 8"},     // silent from the start, as a connect to a hung server
        {"waiting", "print 9"},  // only GDB's words for packets the server left unanswered
    };
    controller gdb(quitting_gdb());
    const auto pid = gdb.pid();
    for (const auto& [command, next] : cases) {
        SCOPED_TRACE(command);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_THROW(gdb.write(command, 300ms), unfinished_error);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
        EXPECT_EQ(gdb.pid(), pid) << "the same GDB goes on";
        const auto records = gdb.write(next, 5s);
        EXPECT_EQ(stream_text(records), "answer to " + std::string(next) + "\n");
        EXPECT_EQ(kinds(records),
                  (std::vector<std::string>{"echo:", "console:", "result:done", "prompt:"}));
    }
}

TEST(Controller, AGdbThatDoesNotAnswerTheInterruptIsEnded) {
    controller gdb(quitting_gdb());
    EXPECT_THROW(gdb.write("deaf", 300ms), timeout_error);
    EXPECT_TRUE(gdb.abandoned());
    EXPECT_EQ(gdb.pid(), 0);
    EXPECT_THROW(gdb.write("print 1", 5s), not_running_error);
}

TEST(Controller, SilenceWithinTheLimitFails) {
    controller gdb(script("trap '' INT; exec cat > /dev/null"));
    EXPECT_THROW(gdb.write("info line", 200ms), timeout_error);
}

TEST(Controller, WritesToAnEndedGdbFail) {
    {
        SCOPED_TRACE("ended before the write");
        controller gdb(script("exit 0"));
        EXPECT_THROW(gdb.write("info line", 5s), not_running_error);
        EXPECT_THROW(gdb.write("info line", 5s), not_running_error);
    }
    {
        SCOPED_TRACE("ends during the write, after some output");
        controller gdb(script(R"(read -r line; printf '~"bye\\n"\n'; exit 0)"));
        EXPECT_THROW(gdb.write("quit", 30s), not_running_error);
    }
    {
        SCOPED_TRACE("ended by end()");
        controller gdb(script(ECHO_GDB));
        gdb.end();
        EXPECT_EQ(gdb.pid(), 0);
        EXPECT_THROW(gdb.write("info line", 5s), not_running_error);
    }
}

TEST(Controller, EndFromAnotherThreadStopsABlockedWrite) {
    controller gdb(script("exec cat > /dev/null"));
    std::promise<void> writing;
    auto ended = std::async(std::launch::async, [&] {
        writing.get_future().wait();
        std::this_thread::sleep_for(100ms);  // most likely inside the write by then
        gdb.end();
    });
    writing.set_value();
    // Not a timeout: the write ends because GDB is gone, long before its limit.
    EXPECT_THROW(gdb.write("continue", 120s), not_running_error);
    ended.get();
}

TEST(Controller, RefusesALineBreakInsideTheCommand) {
    controller gdb(script(ECHO_GDB));
    for (const char* command : {"break a.c:1\ninfo line", "x\r", "\n"}) {
        EXPECT_THROW(gdb.write(command, 5s), error);
    }
    const auto records = gdb.write("clear", 5s);
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(echoed(records[1]), "clear");
}

TEST(Controller, EveryCommandGoesOutWithATokenOfItsOwn) {
    // GDB's reading: digits are the token; a console command may follow after blanks, an MI
    // command (leading '-') directly.
    controller gdb(script(R"(while IFS= read -r line; do
        printf '~"%s"\n^done\n(gdb) \n' "$line"; done)"));
    std::vector<std::string> written;
    for (const char* command :
         {"info registers", "-exec-continue", "5", "", "  print 1", " \t-list-features"}) {
        const auto records = gdb.write(command, 5s);
        ASSERT_FALSE(records.empty());
        written.push_back(records[0].payload.as_string());
    }
    ASSERT_EQ(written.size(), 6U);
    std::vector<std::string> tokens;
    const std::vector<std::string> expected_commands = {
        " info registers", "-exec-continue", " 5", " ", "   print 1", "-list-features"};
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto digits = written[i].find_first_not_of("0123456789");
        ASSERT_GT(digits, 0U) << written[i];
        tokens.push_back(written[i].substr(0, digits));
        EXPECT_EQ(written[i].substr(digits), expected_commands[i]);
    }
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(std::unique(tokens.begin(), tokens.end()), tokens.end()) << "tokens repeat";
}

TEST(Controller, AnAnswerIsKnownByItsToken) {
    // The second answer is preceded by a late result for a token nobody waits for: it may not
    // stand in for the command's own answer, nor keep the write waiting once that answer came.
    controller gdb(script("while IFS= read -r line; do " + SPLIT_TOKEN + R"(
        printf '999^done,echo="stale"\n(gdb) \n'; sleep 0.2
        printf '%s^done,echo="%s"\n(gdb) \n' "$token" "$command"; done)"));
    const auto records = gdb.write("second", 20s);
    EXPECT_TRUE(gdb.last_write_answered());
    ASSERT_EQ(kinds(records),
              (std::vector<std::string>{"result:done", "prompt:", "result:done", "prompt:"}));
    EXPECT_EQ(echoed(records[0]), "stale");
    EXPECT_EQ(echoed(records[2]), "second");
    EXPECT_EQ(echoed(*gdb.last_write_result()), "second");
}

TEST(Controller, GdbsEchoIsKnownOncePerConsoleCommandWritten) {
    // Prints the command's text as a log line twice: GDB's echo, then the same words of GDB's.
    controller gdb(script("while IFS= read -r line; do " + SPLIT_TOKEN + R"(
        printf '&"%s\\n"\n&"%s\\n"\n%s^done\n(gdb) \n' "$command" "$command" "$token"; done)"));
    EXPECT_EQ(kinds(gdb.write("end", 5s)),
              (std::vector<std::string>{"echo:", "log:", "result:done", "prompt:"}));
    // MI commands are not echoed: both lines are GDB's.
    EXPECT_EQ(kinds(gdb.write("-list-features", 5s)),
              (std::vector<std::string>{"log:", "log:", "result:done", "prompt:"}));
}

TEST(Controller, TheTargetIsGoneOnlyWhenGdbSaysSoInWholeNotInAnEcho) {
    // "attach" reports a remote process; every other command is echoed and answered with the
    // error message that follows it on the line ("ok" for none).
    controller gdb(script("while IFS= read -r line; do " + SPLIT_TOKEN + R"(
        case "$command" in
          attach) printf '=thread-group-started,id="i1",pid="42"\n%s^done\n(gdb) \n' "$token" ;;
          *) printf '&"%s\\n"\n' "$command"
             case "$command" in
               *" ok") printf '%s^done\n(gdb) \n' "$token" ;;
               *) printf '%s^error,msg="%s"\n(gdb) \n' "$token" "${command#* }" ;;
             esac ;;
        esac; done)"));
    gdb.write("attach", 5s);
    ASSERT_TRUE(gdb.has_target());
    struct gone_case {
        const char* command;
        bool gone;
    };
    const std::vector<gone_case> cases = {
        {R"(print Remote connection closed ok)", false},  // GDB's echo of the command
        {R"(list Function Remote connection closed not defined.)", false},
        {R"(say The program is not being run. here)", false},
        {R"(say Remote connection closed)", true},
    };
    for (const auto& [command, gone] : cases) {
        SCOPED_TRACE(command);
        gdb.write(command, 5s);
        EXPECT_EQ(gdb.has_target(), !gone);
    }
}

// Like GDB in its asynchronous mode: it reads and answers commands while the target runs, and
// "-exec-interrupt" brings the stop. Every line it reads, and every SIGINT it gets, goes to the
// file $1. While the file $2 exists the target does not halt: the interrupt stays pending until
// the file goes. While the file $3 exists it reports a stop only when a line arrives after the
// interrupt, as GDB for Windows does under Wine.
const std::string ASYNC_GDB = R"(
trap 'echo SIGINT >> "$1"' INT
running=; pending=
stop() { running=; pending=; printf '*stopped,reason="signal-received",signal-name="SIGINT"\n'; }
while :; do
  got=
  if IFS= read -r -t 0.05 line; then
    [ -n "$pending" ] && got=1
    printf '%s\n' "$line" >> "$1"; )" +
                              SPLIT_TOKEN + R"(
    case "$command" in
      continue*) running=1; printf '%s^running\n*running,thread-id="all"\n(gdb) \n' "$token" ;;
      -exec-interrupt)
        if [ -z "$running" ]; then
          printf '%s^error,msg="The program is not being run."\n(gdb) \n' "$token"; continue
        fi
        printf '%s^done\n(gdb) \n' "$token"; pending=1 ;;
      *) printf '%s^done,echo="%s"\n(gdb) \n' "$token" "$command" ;;
    esac
  elif [ $? -le 128 ]; then exit 0
  fi
  if [ -n "$pending" ] && [ ! -e "$2" ] && { [ ! -e "$3" ] || [ -n "$got" ]; }; then stop; fi
done)";

class AsyncGdb : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("async-gdb-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::vector<std::string> gdb_script() const {
        return {"/bin/bash",
                "-c",
                ASYNC_GDB,
                "gdb",
                (folder_ / "read").string(),
                (folder_ / "deaf").string(),
                (folder_ / "lazy").string()};
    }
    // The lines GDB read (without tokens) and the signals it got.
    std::vector<std::string> gdb_read() const {
        std::ifstream file(folder_ / "read");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            const auto command = line.find_first_not_of("0123456789 ");
            lines.push_back(command == std::string::npos ? line : line.substr(command));
        }
        return lines;
    }
    void make_deaf() const { std::ofstream(folder_ / "deaf") << ""; }
    void let_halt() const { std::filesystem::remove(folder_ / "deaf"); }
    void report_stops_with_input_only() const { std::ofstream(folder_ / "lazy") << ""; }

    std::filesystem::path folder_;
};

TEST_F(AsyncGdb, InterruptHaltsARunningTargetThroughGdbAlone) {
    controller gdb(gdb_script());
    EXPECT_FALSE(gdb.target_running());
    gdb.write("continue &", 5s);
    EXPECT_TRUE(gdb.target_running());
    // Answered while the target runs, which runs on.
    gdb.write("print 1", 5s);
    EXPECT_TRUE(gdb.last_write_answered());
    EXPECT_TRUE(gdb.target_running());

    EXPECT_EQ(gdb.interrupt(5s, 5s), controller::halt_outcome::halted);
    EXPECT_FALSE(gdb.target_running());
    EXPECT_FALSE(gdb.interrupt_pending());
    // The stop went with the halt; the next command gets its own answer.
    const auto records = gdb.write("print 2", 5s);
    ASSERT_EQ(kinds(records), (std::vector<std::string>{"result:done", "prompt:"}));
    EXPECT_EQ(echoed(records[0]), "print 2");
    // A stopped target needs no interrupt.
    EXPECT_EQ(gdb.interrupt(5s, 5s), controller::halt_outcome::halted);
    // No signal: the interrupt went through GDB's input, once.
    EXPECT_EQ(gdb_read(),
              (std::vector<std::string>{"continue &", "print 1", "-exec-interrupt", "print 2"}));
}

TEST_F(AsyncGdb, ATargetThatDoesNotHaltGetsOneInterruptAndIsAwaitedAgain) {
    controller gdb(gdb_script());
    make_deaf();
    gdb.write("continue &", 5s);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(gdb.interrupt(5s, 300ms), controller::halt_outcome::not_halted);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms) << "waited for the stop";
    EXPECT_TRUE(gdb.interrupt_pending());
    EXPECT_TRUE(gdb.target_running());
    // GDB still answers; the next halt waits for the pending one instead of sending another.
    gdb.write("print 1", 5s);
    EXPECT_TRUE(gdb.last_write_answered());
    EXPECT_EQ(gdb.interrupt(5s, 300ms), controller::halt_outcome::not_halted);

    let_halt();
    EXPECT_EQ(gdb.interrupt(5s, 5s), controller::halt_outcome::halted);
    EXPECT_FALSE(gdb.interrupt_pending());
    EXPECT_FALSE(gdb.target_running());
    EXPECT_EQ(gdb_read(), (std::vector<std::string>{"continue &", "-exec-interrupt", "print 1"}));
}

TEST_F(AsyncGdb, AGdbThatReportsAStopOnlyWithInputIsNudged) {
    const auto saved = stop_nudge_interval();
    report_stops_with_input_only();
    controller gdb(gdb_script());
    gdb.write("continue &", 5s);
    set_stop_nudge_interval(0ms);
    EXPECT_EQ(gdb.interrupt(5s, 500ms), controller::halt_outcome::not_halted)
        << "the stand-in reported the stop without input";
    set_stop_nudge_interval(100ms);
    EXPECT_EQ(gdb.interrupt(5s, 5s), controller::halt_outcome::halted);
    set_stop_nudge_interval(saved);
    const auto read = gdb_read();
    EXPECT_EQ(std::count(read.begin(), read.end(), "-exec-interrupt"), 1);
    EXPECT_THAT(read, ::testing::Contains("-gdb-show mi-async"));
    // The answers to the nudges belong to no write: the next command gets its own answer.
    gdb.write("print 2", 5s);
    EXPECT_EQ(echoed(*gdb.last_write_result()), "print 2");
}

TEST_F(AsyncGdb, AnInterruptThatGdbRefusesMeansNothingRuns) {
    // The connection to the target ended without a stop record: GDB says nothing runs.
    controller gdb(script("read -r line; " + SPLIT_TOKEN + R"(
        printf '%s^running\n*running,thread-id="all"\n(gdb) \n' "$token"
        read -r line; )" + SPLIT_TOKEN +
                          R"(
        printf '%s^error,msg="The program is not being run."\n(gdb) \n' "$token"
        )" + ECHO_GDB));
    gdb.write("continue &", 5s);
    EXPECT_TRUE(gdb.target_running());
    EXPECT_EQ(gdb.interrupt(5s, 5s), controller::halt_outcome::halted);
    EXPECT_FALSE(gdb.target_running());
    EXPECT_FALSE(gdb.interrupt_pending());
    gdb.write("print 1", 5s);
    EXPECT_EQ(echoed(*gdb.last_write_result()), "print 1");

    // The program's end, or of the connection, stops it too.
    controller exiting(script("read -r line; " + SPLIT_TOKEN + R"(
        printf '%s^running\n*running,thread-id="all"\n(gdb) \n' "$token"
        printf '=thread-group-exited,id="i1",exit-code="3"\n'; exec cat > /dev/null)"));
    exiting.write("continue &", 5s);
    exiting.wait_for_output(5s);
    EXPECT_FALSE(exiting.target_running());
}

// GDB in its asynchronous mode says nothing when the server closes the connection under a
// running target; asked which processes it debugs, it lists none with a pid. The wait for the
// stop ends then, and the answer to the question is the controller's own.
TEST_F(AsyncGdb, AConnectionThatWentSilentlyEndsTheWaitForAStop) {
    struct row {
        const char* name;
        const char* groups;  // GDB's answer to -list-thread-groups while the target "runs"
        bool lost;
    };
    const row rows[] = {
        {"the process is gone", R"(groups=[{id="i1",type="process",executable="/x"}])", true},
        {"the process is there", R"(groups=[{id="i1",type="process",pid="42000"}])", false},
    };
    for (const auto& [name, groups, lost] : rows) {
        SCOPED_TRACE(name);
        controller gdb(script("while IFS= read -r line; do " + SPLIT_TOKEN + R"(
            case "$command" in
              target*) printf '=thread-group-started,id="i1",pid="42000"\n%s^done\n(gdb) \n' "$token" ;;
              continue*) printf '%s^running\n*running,thread-id="all"\n(gdb) \n' "$token" ;;
              -list-thread-groups) printf '%s^done,)" +
                              std::string(groups) + R"(\n(gdb) \n' "$token" ;;
              *) printf '%s^done,echo="%s"\n(gdb) \n' "$token" "$command" ;;
            esac
            done)"));
        EXPECT_FALSE(gdb.has_target());
        gdb.write("target extended-remote :3333", 5s);
        EXPECT_TRUE(gdb.has_target());
        gdb.write("continue &", 5s);
        const auto began = std::chrono::steady_clock::now();
        const auto records = gdb.wait_while_running(lost ? 10s : 2500ms);
        const auto waited = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(gdb.take_connection_lost(), lost);
        EXPECT_FALSE(gdb.take_connection_lost()) << "told once";
        EXPECT_EQ(gdb.has_target(), !lost);
        EXPECT_EQ(gdb.target_running(), !lost);
        if (lost) {
            EXPECT_LT(waited, 5s) << "the wait ran on to its bound";
        }
        for (const auto& r : records)
            EXPECT_NE(r.record_class, "done") << "the check's answer was handed on";
        gdb.write("print 1", 5s);
        EXPECT_EQ(echoed(*gdb.last_write_result()), "print 1");
    }
}

// GDB reports a run started, then gives it up before the target moves (a breakpoint it cannot
// insert): the same token again with ^error, and no stop record.
TEST_F(AsyncGdb, ARunThatGdbGivesUpLeavesTheTargetStopped) {
    controller gdb(script("while IFS= read -r line; do " + SPLIT_TOKEN + R"(
        case "$command" in
          finish*) printf '%s^running\n*running,thread-id="all"\n' "$token"
                   printf '&"Cannot insert breakpoint 0.\\n"\n%s^error,msg="Command aborted."\n' "$token"
                   printf '(gdb) \n' ;;
          *) printf '%s^done,echo="%s"\n(gdb) \n' "$token" "$command" ;;
        esac
        done)"));
    gdb.write("finish &", 5s);
    ASSERT_TRUE(gdb.last_write_answered());
    EXPECT_EQ(gdb.last_write_result()->record_class, "error");
    EXPECT_FALSE(gdb.target_running());
    const auto aborted = gdb.take_aborted_run();
    ASSERT_TRUE(aborted.has_value());
    EXPECT_EQ(aborted->record_class, "error");
    EXPECT_FALSE(gdb.take_aborted_run().has_value()) << "told once";
    // Nothing to halt: no interrupt is written, which would stay pending for ever.
    EXPECT_EQ(gdb.interrupt(5s, 300ms), controller::halt_outcome::halted);
    EXPECT_FALSE(gdb.interrupt_pending());
    const auto records = gdb.write("print 1", 5s);
    EXPECT_EQ(echoed(*gdb.last_write_result()), "print 1");
}

TEST_F(AsyncGdb, AGdbThatDoesNotTakeTheInterruptIsEnded) {
    // Reads nothing once the target runs and ignores SIGINT: stuck.
    controller gdb(script("trap '' INT; read -r line; " + SPLIT_TOKEN + R"(
        printf '%s^running\n*running,thread-id="all"\n(gdb) \n' "$token"; exec sleep 1000)"));
    gdb.write("continue", 5s);
    ASSERT_TRUE(gdb.target_running());
    EXPECT_THROW(gdb.interrupt(300ms, 300ms), timeout_error);
    EXPECT_FALSE(gdb.interrupt_pending());
    EXPECT_TRUE(gdb.abandoned());
}

// Reads blocks as GDB does: "open N" opens N nested blocks and asks for each body line with
// " >"; "quiet N" does the same without asking (as "thread apply" runs its command). Only a
// line that is exactly "end" closes a level; a line with a token in front is body text. At top
// level "end" is an error answered without a token; "slow" answers after a second. An interrupt
// ends the block or the command under way with "Quit".
const std::string BLOCK_GDB = R"(depth=0; busy=
trap '[ -n "$busy" ] && printf "%s^error,msg=\"Quit\"\n(gdb) \n" "$busy"; depth=0; busy=' INT
while :; do
  IFS= read -r line || { [ $? -gt 128 ] && continue; exit 0; }
  if [ "$depth" -gt 0 ]; then
    [ "$line" = end ] && depth=$((depth - 1))
    if [ "$depth" -eq 0 ]; then printf '%s^done,echo="%s"\n(gdb) \n' "$opener" "$opened"; busy=
    elif [ -n "$prompts" ]; then printf '~" >"\n'; fi
    continue
  fi
  )" + SPLIT_TOKEN + R"(
  case "$command" in
    "open "*|"quiet "*)
      depth=${command#* }; opener=$token; busy=$token; opened=$command; prompts=
      case "$command" in open*) prompts=1; printf '~" >"\n' ;; esac ;;
    end) printf '&"This command cannot be used at the top level.\\n"\n'
         printf '^error,msg="This command cannot be used at the top level."\n(gdb) \n' ;;
    slow) busy=$token; sleep 1 || continue; busy=
          printf '%s^done,echo="%s"\n(gdb) \n' "$token" "$command" ;;
    *) printf '%s^done,echo="%s"\n(gdb) \n' "$token" "$command" ;;
  esac
done)";

TEST(Controller, ABlockThatACommandOpensIsClosedAndGdbAnswersAgain) {
    struct block_case {
        const char* command;
        std::chrono::milliseconds limit;
        bool interrupted;  // ended inside GDB at the limit, rather than closed by "end"s
    };
    const std::vector<block_case> cases = {
        {"open 1", 5s, false},     // closed as soon as GDB asks for a body line
        {"open 3", 5s, false},     // one "end" for each level it asks for
        {"quiet 1", 500ms, true},  // no prompt: ended by the interrupt at the limit
        {"slow", 300ms, true},     // no block: the interrupt ends the command
    };
    controller gdb({"/bin/bash", "-c", BLOCK_GDB});
    for (const auto& [command, limit, interrupted] : cases) {
        SCOPED_TRACE(command);
        const auto began = std::chrono::steady_clock::now();
        if (interrupted) {
            EXPECT_THROW(gdb.write(command, limit), unfinished_error);
        } else {
            gdb.write(command, limit);
            EXPECT_EQ(echoed(*gdb.last_write_result()), command);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, limit + 2s);
        // The next command is GDB's next command, not body text, and its own answer is taken,
        // not the error that a surplus "end" draws.
        gdb.write("print 1", 5s);
        ASSERT_TRUE(gdb.last_write_answered());
        ASSERT_EQ(gdb.last_write_result()->record_class, "done");
        EXPECT_EQ(echoed(*gdb.last_write_result()), "print 1");
    }
}

TEST(Controller, RestartRunsTheProgramAgain) {
    controller gdb(script(ECHO_GDB));
    const auto first = gdb.pid();
    gdb.end();
    EXPECT_THROW(gdb.write("info line", 5s), not_running_error);
    gdb.restart();
    EXPECT_NE(gdb.pid(), 0);
    EXPECT_NE(gdb.pid(), first);
    const auto records = gdb.write("info line", 5s);
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(echoed(records[1]), "info line");
}

#ifdef __linux__
// The bridge holds sockets and pipes that are not close-on-exec; GDB must get none of them.
TEST(Controller, GdbInheritsNothingButItsStandardStreams) {
    const int file = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(socket, 0);
    ASSERT_EQ(::dup2(file, 100), 100);
    ASSERT_EQ(::dup2(socket, 101), 101);
    controller gdb(script(R"sh(read -r line; printf '~"%s"\n^done\n(gdb) \n' \
        "$(ls /proc/$$/fd | tr '\n' ' ')"; exec cat > /dev/null)sh"));
    const auto records = gdb.write("list", 5s);
    for (int fd : {file, socket, 100, 101})
        ::close(fd);
    ASSERT_FALSE(records.empty());
    std::istringstream listed(records[0].payload.as_string());
    std::vector<int> fds;
    for (int fd; listed >> fd;)
        fds.push_back(fd);
    EXPECT_THAT(fds, ::testing::IsSupersetOf({0, 1, 2}));
    EXPECT_THAT(fds, ::testing::Not(::testing::Contains(100)));
    EXPECT_THAT(fds, ::testing::Not(::testing::Contains(101)));
}
#endif

TEST(Controller, AProgramThatCannotStartFails) {
    EXPECT_THROW(controller({"/nonexistent/xtensa-esp32-elf-gdb", "main.elf"}), start_error);
    EXPECT_THROW(controller(std::vector<std::string>{}), start_error);
}

#ifdef __linux__
std::string process_state(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    return close == std::string::npos ? "gone" : content.substr(close + 2, 1);
}

// GDB dies with the thread that started it (the bridge's server thread), so a bridge that is
// killed leaves no GDB behind.
TEST(Controller, GdbDiesWithTheThreadThatStartedIt) {
    std::unique_ptr<controller> gdb;
    std::thread starter(
        [&] { gdb = std::make_unique<controller>(script("exec cat > /dev/null")); });
    starter.join();
    ASSERT_TRUE(gdb);
    const std::int64_t pid = gdb->pid();
    std::string state = process_state(pid);
    for (int i = 0; i < 500 && state != "Z" && state != "gone"; ++i) {
        std::this_thread::sleep_for(10ms);
        state = process_state(pid);
    }
    EXPECT_TRUE(state == "Z" || state == "gone") << state;
    gdb.reset();
}
#endif

// ---------------------------------------------------------------------------------------------
// GDB's error stream

struct error_stream_case {
    const char* name;
    std::string body;  // the stand-in GDB
    std::vector<std::string> commands;
    bool ends;  // GDB ends at the last command instead of answering it
    std::vector<std::string> logged;
};

void PrintTo(const error_stream_case& value, std::ostream* os) {
    *os << value.name;
}

const std::string ERROR_PREFIX = "GDB (error stream): ";

// Answers every command like ECHO_GDB, first writing "warning: <command>" to its error stream;
// at "quit" writes a last line without its line break and ends.
const std::string WARNING_GDB = "while IFS= read -r line; do " + SPLIT_TOKEN + R"(
  [ "$command" = quit ] && { printf 'cannot start: no Python' >&2; exit 3; }
  printf 'warning: %s\n' "$command" >&2
  printf '&"%s\\n"\n%s^done,echo="%s"\n(gdb) \n' "$command" "$token" "$command"
done)";

const std::string NOISE(70, 'n');

std::vector<error_stream_case> error_stream_cases() {
    std::vector<std::string> flood(3000, NOISE);
    return {
        {"before_the_first_answer",
         "printf 'Python path configuration:\\n  PYTHONHOME = (not set)\\n' >&2; " + ECHO_GDB,
         {"info line"},
         false,
         {"Python path configuration:", "  PYTHONHOME = (not set)"}},
        {"with_each_answer",
         WARNING_GDB,
         {"break main", "continue"},
         false,
         {"warning: break main", "warning: continue"}},
        {"last_line_unterminated_when_gdb_ends",
         WARNING_GDB,
         {"info line", "quit"},
         true,
         {"warning: info line", "cannot start: no Python"}},
        {"unterminated_when_the_controller_ends",
         "printf 'half a line' >&2; " + ECHO_GDB,
         {"info line"},
         false,
         {"half a line"}},
        {"control_characters_escaped",
         "printf 'tab\\there \\033[0mend\\\\\\r\\n' >&2; " + ECHO_GDB,
         {"info line"},
         false,
         {R"(tab\there \x1b[0mend\\)"}},
        // Several times what a pipe holds, all before the answer: GDB must not stall on it.
        {"more_than_a_pipe_holds",
         "yes '" + NOISE + "' | head -n 3000 >&2; " + ECHO_GDB,
         {"info line"},
         false,
         flood},
    };
}

class ErrorStream : public ::testing::TestWithParam<error_stream_case> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        bridge::start_output_log(log());
    }
    void TearDown() override { bridge::stop_output_log(); }

    std::filesystem::path log() const {
        return std::filesystem::path(folder_.path().toStdString()) / "debug-bridge.log";
    }

    // The log's lines from GDB's error stream, each checked for its stamp, without stamp and
    // prefix.
    std::vector<std::string> logged_error_lines() const {
        static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
        std::ifstream file(log());
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, match, stamped)) << line;
            const std::string text = match[1];
            if (text.starts_with(ERROR_PREFIX))
                lines.push_back(text.substr(ERROR_PREFIX.size()));
        }
        return lines;
    }

    QTemporaryDir folder_;
};

TEST_P(ErrorStream, ReachesTheLogStampedWhileMiAnswersStillWork) {
    const error_stream_case& row = GetParam();
    testing::internal::CaptureStderr();
    {
        controller gdb(script(row.body));
        for (std::size_t i = 0; i < row.commands.size(); ++i) {
            const std::string& command = row.commands[i];
            if (row.ends && i + 1 == row.commands.size()) {
                EXPECT_THROW(gdb.write(command, 10s), not_running_error);
                continue;
            }
            const auto records = gdb.write(command, 10s);
            ASSERT_TRUE(gdb.last_write_answered()) << command;
            EXPECT_EQ(echoed(*gdb.last_write_result()), command);
        }
    }
    bridge::stop_output_log();
    const std::string console = testing::internal::GetCapturedStderr();

    EXPECT_EQ(logged_error_lines(), row.logged);
    EXPECT_THAT(console, ::testing::HasSubstr(ERROR_PREFIX + row.logged.back() + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorStream, ::testing::ValuesIn(error_stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
