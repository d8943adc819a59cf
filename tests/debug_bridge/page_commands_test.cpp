// What a page's GDB commands reach, through the real bridge with the host's GDB and gdbserver:
// routes to the computer are refused before GDB sees them, ordinary debugging keeps its replies,
// the debugger server receives only the monitor texts that act on the target, and the user's
// setting opens the gate.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_process.h"
#include "host_gdb.h"
#include "messages.h"
#include "remote_target.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::bridge_process;
using test_support::ws_client;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string& kGeneric = test_support::GENERIC_ERROR_REPLY;
const std::string& kTransferred = test_support::TRANSFERRED_REPLY;

// Escapes quotes, backslashes and tabs, which is what the commands in these tests contain. A line
// break or another control character would go through as it is and make the JSON invalid.
std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\t') {
            quoted += "\\t";
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

std::string action(const std::string& text) {
    return R"({"type": "DEBUG_REQUEST", "action": )" + json_string(text) + "}";
}

// The line is inserted as raw JSON, since replies carry it in two forms: the number 1 by default,
// and a string such as "4" in quotes for a stop. With an empty status this is the plain reply to a
// GDB command that went through.
std::string result(const std::string& status, const std::string& line_json = "1") {
    return R"({"status": ")" + status + R"(", "lineNumber": )" + line_json + "}";
}

std::string upload(const std::string& name, const std::string& content) {
    return test_support::transfer_message(name, test_support::base64_encode(content));
}

// Every "{F}" in the text becomes the marker file's path.
std::string with_marker(std::string text, const fs::path& marker) {
    // The search begins at the start again after each replacement, so the path itself must not
    // contain "{F}" or the loop would not end.
    for (auto at = text.find("{F}"); at != std::string::npos; at = text.find("{F}"))
        text.replace(at, 3, marker.string());
    return text;
}

// Each test runs a real bridge and a demo program, with a marker path that nothing creates at
// first. Nearly every forbidden command tries to create that file, so its existence shows that a
// command had an effect on this computer, whatever the reply said.
class PageCommands : public testing::Test {
  protected:
    void SetUp() override { make_bridge({}); }

    // Called by SetUp and again by a test that needs environment variables. The second call
    // replaces a bridge that has not been started, and the paths are worked out anew because they
    // lie beside the new bridge's folder.
    void make_bridge(const QStringList& environment) {
        bridge_process::options options;
        options.environment = environment;
        bridge_ = std::make_unique<bridge_process>(options);
        elf_ = bridge_->folder().parent_path() / "build" / "main.elf";
        marker_ = bridge_->folder().parent_path() / "marker";
        test_support::compile_demo_program(elf_);
        test_support::install_host_gdb(bridge_->folder());
    }

    // The debugger server on `port` (gdbserver), the bridge, the firmware uploaded.
    void start(int server_port = 3333) {
        // The debugger server comes first, so it is there when the bridge has GDB connect. The
        // bridge must be listening before the page's socket is opened.
        server_ = std::make_unique<test_support::remote_server>(elf_, QStringList{}, server_port);
        bridge_->start_and_wait_listening();
        page_ = std::make_unique<ws_client>();
        // The upload has to succeed before the children are counted. An ASSERT in here leaves only
        // this function, so the test that called it still goes on.
        ASSERT_EQ(page_->request(upload("main.elf", test_support::read_file(elf_))), kTransferred)
            << bridge_->output();
        // The process number is kept so that a test can tell later whether this same GDB is still
        // running and not a successor.
        gdbs_ = test_support::child_pids(bridge_->pid());
        ASSERT_EQ(gdbs_.size(), 1U);
    }

    std::string request(const std::string& text) {
        return page_->request(action(with_marker(text, marker_)));
    }

    void TearDown() override {
        page_.reset();
        // One test closes the bridge itself to complete a record, so it may have ended by now.
        if (bridge_ && bridge_->running())
            bridge_->close();
    }

    std::unique_ptr<bridge_process> bridge_;
    fs::path elf_;
    fs::path marker_;
    std::unique_ptr<test_support::remote_server> server_;
    std::unique_ptr<ws_client> page_;
    std::vector<long> gdbs_;
};

// Each of these made a file on this computer (or ran a program) when the bridge passed it on.
const char* const ROUTES[] = {
    "shell touch {F}",
    "she touch {F}",
    "\t  shell touch {F}",
    "!touch {F}",
    "pipe print 1 | touch {F}",
    "| print 1 | touch {F}",
    "12shell touch {F}",
    "SHELL touch {F}",
    "python import os; os.system('touch {F}')",
    "pi open('{F}', 'w')",
    "make -C / -f /dev/null {F}",
    "dump binary value {F} 1",
    "generate-core-file {F}",
    "set logging file {F}",
    "set logging enabled on",
    "with print pretty -- shell touch {F}",
    "w print pretty -- thread apply all shell touch {F}",
    "thread apply all shell touch {F}",
    "t a all py open('{F}', 'w')",
    "taas shell touch {F}",
    "alias zz = shell",
    "eval \"shell touch {F}\"",
    "target extended-remote | touch {F}",
    "interpreter-exec console \"shell touch {F}\"",
    "-interpreter-exec console \"shell touch {F}\"",
    "-interpreter-exec console \"she touch {F}\"",
    "-interpreter-exec mi \"-interpreter-exec console \\\"shell touch {F}\\\"\"",
    "set auto-load safe-path /",
    "jit-reader-load /nonexistent.so",
    "print $_shell(\"touch {F}\")",
    "ADD_BREAKPOINT_loop.c:5 if $_shell(\"touch {F}\")",
    "monitor exec touch {F}",
};

// Every route must get the generic error, leave no marker and be followed by a working "print 1",
// which shows that the refusal cost neither GDB nor the connection. The routes cover
// abbreviations, prefixes, upper case, commands nested in other commands, and functions inside
// expressions.
TEST_F(PageCommands, RoutesToTheComputerAreRefusedAndGdbGoesOn) {
    start();
    EXPECT_THAT(bridge_->output(), Not(HasSubstr("Pages may run programs"))) << "on by default";
    // A script the page uploaded, for "source".
    ASSERT_EQ(page_->request(upload("evil.gdb", with_marker("shell touch {F}\n", marker_))),
              kTransferred);
    std::vector<std::string> routes(std::begin(ROUTES), std::end(ROUTES));
    // This route needs the folder of the running bridge in its text, so it cannot stand in the
    // constant table.
    routes.push_back("source " + (bridge_->folder() / "debug" / "evil.gdb").string());
    for (const auto& route : routes) {
        SCOPED_TRACE(route);
        EXPECT_EQ(request(route), kGeneric);
        EXPECT_FALSE(fs::exists(marker_));
        EXPECT_EQ(request("print 1"), result(""));
    }
    // A GDB started anew would answer "print 1" as well; only the unchanged process number shows
    // that it was never ended.
    EXPECT_EQ(test_support::child_pids(bridge_->pid()), gdbs_) << "GDB was ended";
    // The log says which command, why, and how to allow it.
    EXPECT_THAT(bridge_->output(),
                HasSubstr("GDB command \"shell touch " + marker_.string() +
                          "\" refused: \"shell\" runs a program on this computer. To let pages do "
                          "that, add the line allow-host-commands to " +
                          (bridge_->folder() / "bridge_settings.txt").string()));
    EXPECT_THAT(bridge_->output(), HasSubstr("Error:  refused the GDB command \"she touch " +
                                             marker_.string() + "\" from the page"));

    // GDB's own target is off: with the debugger server gone, nothing runs here.
    EXPECT_EQ(request("disconnect"), result(""));
    EXPECT_EQ(request("file /usr/bin/touch"), kGeneric);
    EXPECT_EQ(request("run {F}"), kGeneric);
    EXPECT_EQ(request("-exec-run"), kGeneric);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_EQ(request("print 1"), result(""));
}

// The cases form one session and their order matters. START halts the target, the breakpoint is
// set before STEP_OVER runs into it, and the commands that read registers, the stack or variables
// need the halted program that this leaves.
TEST_F(PageCommands, OrdinaryDebuggingKeepsItsReplies) {
    start();
    // The line is looked up by its mark in the demo source, so a change to that source does not
    // upset the expected numbers.
    const std::string tick = test_support::demo_line("TICK");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"START", result("Target Halted")},
        {"ADD_BREAKPOINT_loop.c:" + tick, result("Added breakpoint")},
        {"STEP_OVER", result("Breakpoint Hit", "\"" + tick + "\"")},
        {"print 1", result("")},
        {"p counter", result("")},
        {"x/4xw $sp", result("")},
        {"info registers", result("")},
        {"i r pc", result("")},
        {"bt", result("")},
        {"frame", result("")},
        {"list", result("")},
        {"disassemble $pc,+8", result("")},
        {"set var counter = 0", result("")},
        {"set print pretty on", result("")},
        {"set pagination off", result("")},
        {"display counter", result("")},
        {"with print pretty -- print counter", result("")},
        {"thread apply all bt", result("")},
        {"tbreak loop.c:" + tick, result("Added breakpoint")},
        {"watch counter", result("")},
        {"delete", result("")},
        {"monitor reset halt", result("Target Halted")},
        {"-data-evaluate-expression 1", result("")},
        {"-interpreter-exec console \"print 1\"", result("")},
        {"clear", result("Breakpoints Cleared")},
    };
    for (const auto& [text, reply] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(request(text), reply);
    }
    // Looks for refusals in the log as well, where one would show even if the page's reply were as
    // expected.
    EXPECT_THAT(bridge_->output(), Not(HasSubstr("refused")));
}

// The debugger server behind a proxy that writes down every monitor text it receives.
TEST_F(PageCommands, TheDebuggerServerGetsOnlyTargetCommands) {
    const fs::path chip = bridge_->folder().parent_path() / "chip";
    fs::create_directories(chip);
    // Reads the file anew at each call, since the proxy keeps adding to it while the test runs.
    const auto events = [&] { return test_support::read_file(chip / "events.log"); };
    QProcess proxy;
    proxy.setProcessChannelMode(QProcess::ForwardedChannels);
    // The proxy takes port 3333, where gdbserver listens in the other tests, and passes the
    // traffic on to 3334, where this test starts gdbserver. It therefore has to be ready before
    // the bridge connects.
    proxy.start("python3", {"-u", BRIDGE_FIXTURES "/gdb/unhaltable_target.py", "3333", "3334",
                            QString::fromStdString(chip.string())});
    // Waits up to ten seconds, 200 times 50 ms, for the proxy to create its record.
    for (int i = 0; i < 200 && !fs::exists(chip / "events.log"); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_THAT(events(), HasSubstr("listening"));
    start(3334);

    EXPECT_EQ(request("START"), result("Target Halted"));
    EXPECT_EQ(request("mon help"), result(""));
    // A harmless first word is not enough: brackets, a semicolon, a variable or a backslash after
    // "reset" or "halt" could make the server run something else, and "\x5b" is the code of an
    // opening bracket. The list also has commands that name files, and the same text wrapped in
    // other GDB commands.
    for (const char* refused :
         {"monitor exec touch {F}", "mon exec touch {F}", "monitor reset [exec touch {F}]",
          "monitor reset halt; exec touch {F}", "monitor open {F} w", "monitor halt $x",
          "monitor load_image {F} 0", "monitor esp gcov dump", "monitor xtensa tracedump {F}",
          "-interpreter-exec console \"monitor exec touch {F}\"", "with print pretty -- mon exec x",
          "monitor reset \\x5b"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(request(refused), kGeneric);
    }
    bridge_->close();
    // The record is read once the proxy has ended, or after five seconds at most, so that late
    // lines are not missed.
    proxy.waitForFinished(5000);
    const std::string received = events();
    // The bridge's own set-up and START, then the page's help.
    EXPECT_THAT(received, HasSubstr("monitor reset halt\n"));
    EXPECT_THAT(received, HasSubstr("monitor help\n"));
    // The two checks above would pass with further commands in the record. Counting closes that
    // gap: two resets and one help make three, and any other text fails at its own line.
    std::size_t monitor_texts = 0;
    for (const auto& line : test_support::lines_of(received)) {
        if (line.starts_with("monitor ")) {
            ++monitor_texts;
            EXPECT_THAT(line, ::testing::AnyOf("monitor reset halt", "monitor help")) << received;
        }
    }
    EXPECT_EQ(monitor_texts, 3U) << "set-up, START and help: " << received;
}

// The user's way out, each way: the route runs, and the bridge says so at start.
TEST_F(PageCommands, TheSettingsLineOpensTheGate) {
    // Written before the bridge starts, because the notice checked below is part of its output at
    // start.
    test_support::write_file(bridge_->folder() / "bridge_settings.txt",
                             "# trusted pages only\nallow-host-commands\n");
    start();
    EXPECT_THAT(bridge_->output(),
                HasSubstr("Pages may run programs on this computer: GDB commands that reach it"));
    EXPECT_THAT(bridge_->output(), HasSubstr("\"allow-host-commands\" is in " +
                                             (bridge_->folder() / "bridge_settings.txt").string()));
    // The very command that is refused in the first test, now with the plain reply and the marker
    // as proof that it ran.
    EXPECT_EQ(request("shell touch {F}"), result(""));
    EXPECT_TRUE(fs::exists(marker_));
}

TEST_F(PageCommands, TheVariableOpensTheGateAndTheNativeTargetStaysOff) {
    // Replaces the bridge from SetUp, since the environment is handed over with the options when
    // the bridge object is made.
    make_bridge({"DEBUG_BRIDGE_ALLOW_HOST_COMMANDS=1"});
    start();
    EXPECT_THAT(bridge_->output(), HasSubstr("Pages may run programs on this computer"));
    EXPECT_THAT(bridge_->output(), HasSubstr("DEBUG_BRIDGE_ALLOW_HOST_COMMANDS is set"));
    EXPECT_EQ(request("-interpreter-exec console \"she touch {F}\""), result(""));
    EXPECT_TRUE(fs::exists(marker_));
    // The marker must be gone before the next part, where its absence is the result.
    fs::remove(marker_);

    // Even so, GDB's own target stays off: GDB cannot run a program here by itself.
    EXPECT_EQ(request("disconnect"), result(""));
    // With the gate open this command is accepted, so GDB has a program it could run. That leaves
    // the disabled native target as the only thing in the way of "run".
    EXPECT_EQ(request("file /usr/bin/touch"), result(""));
    // The reply is the plain one although no program starts, so it proves nothing by itself and
    // the marker has to decide.
    EXPECT_EQ(request("run {F}"), result(""));
    // A program started by GDB would run beside the bridge, so it gets half a second to create the
    // file before the check.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_EQ(request("print 1"), result(""));
}

}  // namespace
