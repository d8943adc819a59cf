// The whole road of a debug action: a WebSocket client, the real bridge program, the host's GDB
// standing in for the Xtensa GDB, and gdbserver on port 3333 standing in for OpenOCD.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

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
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using clock_type = std::chrono::steady_clock;

const std::string& kGeneric = test_support::GENERIC_ERROR_REPLY;
const std::string& kTransferred = test_support::TRANSFERRED_REPLY;

std::string upload(const fs::path& elf) {
    return test_support::transfer_message(
        "main.elf", test_support::base64_encode(test_support::read_file(elf)));
}

std::string action(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped += c;
        }
    }
    return R"({"type": "DEBUG_REQUEST", "action": ")" + escaped + R"("})";
}

std::string result(const std::string& status, const std::string& line_json) {
    return R"({"status": ")" + status + R"(", "lineNumber": )" + line_json + "}";
}

class EndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        elf_ = bridge_.folder().parent_path() / "build" / "main.elf";
        test_support::compile_demo_program(elf_);
    }

    bridge_process bridge_;
    fs::path elf_;
};

TEST_F(EndToEnd, DebugActionsThroughTheBridge) {
    test_support::install_host_gdb(bridge_.folder());
    test_support::remote_server server(elf_);
    bridge_.start_and_wait_listening();
    ws_client page;

    ASSERT_EQ(page.request(upload(elf_)), kTransferred) << bridge_.output();
    const std::string tick = test_support::demo_line("TICK");
    const std::string late = test_support::demo_line("LATE");

    EXPECT_EQ(page.request(action("ADD_BREAKPOINT_loop.c:" + tick)),
              result("Added breakpoint", "1"));
    EXPECT_EQ(page.request(action("STEP_OVER")), result("Breakpoint Hit", "\"" + tick + "\""));
    EXPECT_EQ(page.request(action("STEP_OVER")), result("Breakpoint Hit", "\"" + tick + "\""));
    for (const char* reset : {"START", "RESTART", "STOP"}) {
        EXPECT_EQ(page.request(action(reset)), result("Target Halted", "1")) << reset;
    }
    EXPECT_EQ(page.request(action("info registers")), result("", "1"));
    EXPECT_EQ(page.request(action("clear")), result("Breakpoints Cleared", "1"));

    // A line break would smuggle a second command into GDB; the refusal must not shift the
    // answers of the requests after it.
    EXPECT_EQ(page.request(action("ADD_BREAKPOINT_loop.c:" + late)),
              result("Added breakpoint", "1"));
    const fs::path smuggled = bridge_.folder() / "smuggled";
    EXPECT_EQ(page.request(action("info line\nshell touch " + smuggled.string())), kGeneric);
    EXPECT_EQ(page.request(action("STEP_OVER")), result("Breakpoint Hit", "\"" + late + "\""));
    EXPECT_FALSE(fs::exists(smuggled));

    EXPECT_EQ(page.request(R"({"type": "DEBUG_REQUEST", "action": 5})"), kGeneric);

    // Commands that would take the following actions as their body never reach GDB, and the
    // actions after them are answered at once.
    for (const char* opener : {"commands", "define foo", "  while 1", "python", "if 1"}) {
        EXPECT_EQ(page.request(action(opener)), kGeneric) << opener;
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(page.request(action("print 1")), result("", "1"));
    EXPECT_EQ(page.request(action("STEP_OVER")), result("Breakpoint Hit", "\"" + late + "\""));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

    // GDB holds nothing of the bridge but its own pipes: no listening socket, no connection.
    const auto children = test_support::child_pids(bridge_.pid());
    ASSERT_EQ(children.size(), 1u);
    const auto bridge_files = test_support::open_files(bridge_.pid());
    EXPECT_THAT(bridge_files, Contains(StartsWith("socket:")));
    for (const auto& file : test_support::open_files(children[0], 3)) {
        EXPECT_THAT(bridge_files, Not(Contains(file))) << "GDB inherited " << file;
    }
    EXPECT_EQ(bridge_.close(), 0);
}

TEST_F(EndToEnd, MissingGdbFailsTheTransferAndTheNextTransferTriesAgain) {
    bridge_.start_and_wait_listening();
    ws_client page;
    EXPECT_EQ(page.request(upload(elf_)), kGeneric);
    EXPECT_EQ(bridge_.output().find("GDB Started"), std::string::npos);
    EXPECT_TRUE(fs::exists(bridge_.folder() / "debug" / "main.elf")) << "uploaded files stay";
    EXPECT_EQ(page.request(action("START")), R"({"status": "no elf file found"})");

    test_support::install_host_gdb(bridge_.folder());
    test_support::remote_server server(elf_);
    EXPECT_EQ(page.request(upload(elf_)), kTransferred);
    EXPECT_NE(bridge_.output().find("======= GDB Started ======="), std::string::npos);
    EXPECT_EQ(page.request(action("START")), result("Target Halted", "1"));

    // GDB ended from outside: every later action fails, the bridge keeps serving.
    const auto children = test_support::child_pids(bridge_.pid());
    ASSERT_EQ(children.size(), 1u) << "the bridge runs GDB and nothing else";
    const long gdb = children[0];
    ::kill(static_cast<pid_t>(gdb), SIGKILL);
    EXPECT_EQ(page.request(action("START")), kGeneric);
    EXPECT_EQ(page.request(action("STEP_OVER")), kGeneric);
    EXPECT_EQ(page.request(R"({"type": "X"})"), R"({"status": "Unknown command type"})");
    EXPECT_EQ(bridge_.close(), 0);
}

// ---------------------------------------------------------------------------------------------
// A target that runs until a person acts: the firmware waits for a trigger file.

const std::string TRIGGERED = test_support::trigger_line("TRIGGERED");

bool wait_gone(long pid, std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (test_support::process_alive(pid)) {
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
const std::string CRASH = test_support::trigger_line("CRASH");

class RunningTarget : public testing::Test {
  protected:
    void SetUp() override {
        elf_ = bridge_.folder().parent_path() / "build" / "main.elf";
        trigger_ = bridge_.folder().parent_path() / "press";
        test_support::compile_trigger_program(elf_);
        test_support::install_host_gdb(bridge_.folder());
    }

    // Serves the firmware, starts the bridge and uploads the firmware, so that GDB runs.
    void start(const QStringList& mode = {}) {
        server_ = std::make_unique<test_support::remote_server>(
            elf_, QStringList{QString::fromStdString(trigger_.string())} + mode);
        bridge_.start_and_wait_listening();
        page_ = std::make_unique<ws_client>();
        ASSERT_EQ(page_->request(upload(elf_)), kTransferred) << bridge_.output();
    }

    std::string request(const std::string& text) { return page_->request(action(text)); }

    // The request's reply, which must come within `limit` (a generous bound against a hang).
    std::string answered_within(const std::string& text, std::chrono::seconds limit) {
        const auto began = clock_type::now();
        std::string reply = request(text);
        EXPECT_LT(clock_type::now() - began, limit) << text << " took too long";
        return reply;
    }

    void press() const { std::ofstream(trigger_) << "now"; }

    void TearDown() override {
        page_.reset();
        if (bridge_.running())
            bridge_.close();
    }

    bridge_process bridge_;
    fs::path elf_;
    fs::path trigger_;
    std::unique_ptr<test_support::remote_server> server_;
    std::unique_ptr<ws_client> page_;
};

TEST_F(RunningTarget, StepOverWithNothingToHitGivesUpAtTheBoundAndHaltsTheTarget) {
    start();
    const auto began = clock_type::now();
    EXPECT_EQ(request("STEP_OVER"), kGeneric);
    const auto waited = clock_type::now() - began;
    EXPECT_GE(waited, 30s) << "the poll bound";
    EXPECT_LT(waited, 45s) << "the poll bound and the halt";
    EXPECT_THAT(bridge_.output(), HasSubstr("GDB command \"continue\" failed: no breakpoint stop "
                                            "within 30000 ms; the target was halted"));

    // The target is halted and GDB answers again: every action at once, not after 10 s.
    EXPECT_EQ(answered_within("START", 5s), result("Target Halted", "1"));
    EXPECT_EQ(answered_within("print 1", 5s), result("", "1"));
    EXPECT_EQ(answered_within("ADD_BREAKPOINT_trigger.c:" + TRIGGERED, 5s),
              result("Added breakpoint", "1"));
    press();
    EXPECT_EQ(answered_within("STEP_OVER", 5s), result("Breakpoint Hit", "\"" + TRIGGERED + "\""));
}

TEST_F(RunningTarget, ABreakpointHitLongAfterStepOverIsReported) {
    start();
    EXPECT_EQ(request("ADD_BREAKPOINT_trigger.c:" + TRIGGERED), result("Added breakpoint", "1"));
    // Longer than GDB's command limit of 10 s, shorter than the poll bound of 30 s.
    auto person = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(15s);
        press();
    });
    const auto began = clock_type::now();
    EXPECT_EQ(request("STEP_OVER"), result("Breakpoint Hit", "\"" + TRIGGERED + "\""));
    EXPECT_GE(clock_type::now() - began, 15s);
    person.get();
    EXPECT_EQ(answered_within("print 1", 5s), result("", "1"));
    EXPECT_THAT(bridge_.output(), Not(HasSubstr("failed")));
}

TEST_F(RunningTarget, ACrashWhilePollingEndsThePollAtOnce) {
    start({"crash"});
    EXPECT_EQ(request("ADD_BREAKPOINT_trigger.c:" + TRIGGERED), result("Added breakpoint", "1"));
    auto person = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(1s);
        press();
    });
    EXPECT_EQ(answered_within("STEP_OVER", 10s), kGeneric);
    person.get();
    EXPECT_THAT(bridge_.output(),
                HasSubstr("GDB command \"continue\" failed: the target stopped without reaching a "
                          "breakpoint: signal SIGSEGV (Segmentation fault) in crash at "));
    EXPECT_THAT(bridge_.output(), HasSubstr("trigger.c:" + CRASH));
    EXPECT_EQ(answered_within("print 1", 5s), result("", "1"));
    EXPECT_EQ(answered_within("info registers pc", 5s), result("", "1"));
}

TEST_F(RunningTarget, ATimedOutCommandDoesNotShiftTheRepliesAfterIt) {
    // A slow command from the shell, which only a bridge that allows host commands passes.
    test_support::write_file(bridge_.folder() / "bridge_settings.txt", "allow-host-commands\n");
    start();
    // GDB answers after 12 s; the bridge stops waiting at 10 s with GDB's echo of the command.
    EXPECT_EQ(request("shell sleep 12"), result("", "1"));
    // Each of these waits for its own answer, which comes after the late one.
    EXPECT_EQ(answered_within("ADD_BREAKPOINT_trigger.c:" + TRIGGERED, 8s),
              result("Added breakpoint", "1"));
    EXPECT_EQ(answered_within("clear", 5s), result("Breakpoints Cleared", "1"));
    EXPECT_EQ(answered_within("ADD_BREAKPOINT_trigger.c:" + TRIGGERED, 5s),
              result("Added breakpoint", "1"));
    press();
    EXPECT_EQ(answered_within("STEP_OVER", 5s), result("Breakpoint Hit", "\"" + TRIGGERED + "\""));
    EXPECT_EQ(answered_within("print presses", 5s), result("", "1"));
    EXPECT_THAT(bridge_.output(), Not(HasSubstr("failed")));
}

// The GDB as the chip's distributions ship it, a launcher that runs the real GDB as its child
// and ignores SIGINT, and a page whose user typed "c" into the command box first.
TEST_F(RunningTarget, ActionsAfterATypedContinueThroughALauncher) {
    test_support::install_launched_gdb(bridge_.folder());
    start();
    const auto launchers = test_support::child_pids(bridge_.pid());
    ASSERT_EQ(launchers.size(), 1U);
    const auto gdbs = test_support::child_pids(launchers[0]);
    ASSERT_EQ(gdbs.size(), 1U) << "the launcher runs GDB";

    // Nothing is hit: the wait for the running target's stop ends at the bound with a halt
    // that reaches GDB behind the launcher; the same GDB then answers at once.
    EXPECT_EQ(request("c"), result("", "1"));
    EXPECT_EQ(request("STEP_OVER"), kGeneric);
    EXPECT_EQ(answered_within("START", 5s), result("Target Halted", "1"));
    EXPECT_EQ(test_support::child_pids(launchers[0]), gdbs) << "a healthy GDB was ended";

    // While the target runs, an action halts it and is carried out: the reply says what GDB
    // did, at once.
    EXPECT_EQ(request("c"), result("", "1"));
    EXPECT_EQ(answered_within("c", 5s), result("", "1"));
    EXPECT_EQ(answered_within("ADD_BREAKPOINT_trigger.c:" + TRIGGERED, 5s),
              result("Added breakpoint", "1"));
    press();
    EXPECT_EQ(answered_within("STEP_OVER", 5s), result("Breakpoint Hit", "\"" + TRIGGERED + "\""));
    EXPECT_THAT(bridge_.output(), HasSubstr("the target was running and was halted to carry the "
                                            "command out"));
    EXPECT_THAT(bridge_.output(), Not(HasSubstr("was ended")));

    EXPECT_EQ(bridge_.close(), 0);
    for (const long pid : {launchers[0], gdbs[0]}) {
        EXPECT_TRUE(wait_gone(pid, 5s)) << "process " << pid << " outlived the bridge";
    }
}

// A run in the background, typed as people type it: GDB goes on reading, and the halt that an
// action needs goes through GDB, answered at once by the same GDB.
TEST_F(RunningTarget, ABackgroundRunIsHaltedThroughGdb) {
    start();
    const auto gdbs = test_support::child_pids(bridge_.pid());
    ASSERT_EQ(gdbs.size(), 1U);
    // A run GDB starts and gives up at once (nothing to finish to in the dynamic loader's entry,
    // where the new program waits): the target did not move, and there is nothing to halt.
    EXPECT_EQ(answered_within("finish", 5s), result("", "1"));
    EXPECT_EQ(answered_within("print 1", 5s), result("", "1"));
    for (const char* run : {"c&", "continue &", "c"}) {
        SCOPED_TRACE(run);
        EXPECT_EQ(answered_within(run, 5s), result("", "1"));
        EXPECT_EQ(answered_within("print 1", 5s), result("", "1"));
    }
    EXPECT_EQ(answered_within("c&", 5s), result("", "1"));
    EXPECT_EQ(answered_within("interrupt", 5s), result("", "1"));
    EXPECT_EQ(answered_within("c&", 5s), result("", "1"));
    EXPECT_EQ(answered_within("ADD_BREAKPOINT_trigger.c:" + TRIGGERED, 5s),
              result("Added breakpoint", "1"));
    press();
    EXPECT_EQ(answered_within("STEP_OVER", 5s), result("Breakpoint Hit", "\"" + TRIGGERED + "\""));
    EXPECT_EQ(test_support::child_pids(bridge_.pid()), gdbs) << "the same GDB answers";
    EXPECT_THAT(bridge_.output(), Not(HasSubstr("failed")));
}

// The user ended GDB by typing "quit": the next upload starts a new one, which works.
TEST_F(RunningTarget, AGdbThatQuitIsStartedAgainByTheNextUpload) {
    start();
    const auto first = test_support::child_pids(bridge_.pid());
    ASSERT_EQ(first.size(), 1U);
    request("quit");
    EXPECT_TRUE(wait_gone(first[0], 10s)) << "GDB did not quit";
    EXPECT_EQ(answered_within("START", 5s), kGeneric);
    EXPECT_THAT(bridge_.output(), HasSubstr("GDB is not running (it has ended); upload the "
                                            "program again to start a new GDB"));

    // GDB's quit ended the program under gdbserver, and gdbserver with it.
    server_.reset();
    server_ = std::make_unique<test_support::remote_server>(
        elf_, QStringList{QString::fromStdString(trigger_.string())});
    EXPECT_EQ(page_->request(upload(elf_)), kTransferred) << bridge_.output();
    const auto second = test_support::child_pids(bridge_.pid());
    ASSERT_EQ(second.size(), 1U);
    EXPECT_NE(second, first);
    EXPECT_EQ(answered_within("START", 5s), result("Target Halted", "1"));
    EXPECT_EQ(answered_within("ADD_BREAKPOINT_trigger.c:" + TRIGGERED, 5s),
              result("Added breakpoint", "1"));
    press();
    EXPECT_EQ(answered_within("STEP_OVER", 5s), result("Breakpoint Hit", "\"" + TRIGGERED + "\""));
}

// The user rebuilt the firmware with lines moved (the same machine code) and uploaded it while
// the target ran: GDB loads the new image, and breakpoints and stops use its line numbers.
TEST_F(RunningTarget, ANewUploadOfMainElfIsLoadedByGdb) {
    start();
    const auto gdbs = test_support::child_pids(bridge_.pid());
    const fs::path rebuilt = bridge_.folder().parent_path() / "rebuilt" / "main.elf";
    test_support::compile_trigger_program(rebuilt, 3);
    const std::string moved = test_support::trigger_line("TRIGGERED", 3);

    EXPECT_EQ(answered_within("c&", 5s), result("", "1"));
    const auto began = clock_type::now();
    EXPECT_EQ(page_->request(upload(rebuilt)), kTransferred) << bridge_.output();
    EXPECT_LT(clock_type::now() - began, 5s) << "no new GDB, no start wait";
    EXPECT_EQ(answered_within("ADD_BREAKPOINT_trigger.c:" + moved, 5s),
              result("Added breakpoint", "1"));
    press();
    EXPECT_EQ(answered_within("STEP_OVER", 5s), result("Breakpoint Hit", "\"" + moved + "\""));
    EXPECT_EQ(test_support::child_pids(bridge_.pid()), gdbs) << "the same GDB answers";

    // Two builds of the same size, one right after the other, within one second as a quick
    // rebuild can come: GDB reads the second anew, not taking it for the file it read before.
    const fs::path above = bridge_.folder().parent_path() / "build-a" / "main.elf";
    const fs::path below = bridge_.folder().parent_path() / "build-b" / "main.elf";
    test_support::compile_trigger_program(above, 3, 0);
    test_support::compile_trigger_program(below, 0, 3);
    ASSERT_EQ(fs::file_size(above), fs::file_size(below)) << "the case needs the same size";
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(1s - (now - std::chrono::floor<std::chrono::seconds>(now)));
    EXPECT_EQ(page_->request(upload(above)), kTransferred);
    EXPECT_EQ(page_->request(upload(below)), kTransferred);
    EXPECT_EQ(answered_within("delete", 5s), result("", "1"));
    EXPECT_EQ(answered_within("ADD_BREAKPOINT_trigger.c:" + TRIGGERED, 5s),
              result("Added breakpoint", "1"));
    press();
    EXPECT_EQ(answered_within("STEP_OVER", 5s), result("Breakpoint Hit", "\"" + TRIGGERED + "\""));

    // An image that GDB cannot load fails the transfer, and GDB goes on with the one it has.
    EXPECT_EQ(page_->request(test_support::transfer_message(
                  "main.elf", test_support::base64_encode("not an ELF image"))),
              kGeneric);
    EXPECT_THAT(bridge_.output(), HasSubstr("Loading the new main.elf failed: GDB refused it: "));
    EXPECT_EQ(answered_within("print 1", 5s), result("", "1"));
    EXPECT_EQ(page_->request(upload(rebuilt)), kTransferred);
    EXPECT_EQ(answered_within("ADD_BREAKPOINT_trigger.c:" + moved, 5s),
              result("Added breakpoint", "1"));
    press();
    EXPECT_EQ(answered_within("STEP_OVER", 5s), result("Breakpoint Hit", "\"" + moved + "\""));
}

// A chip that does not halt when asked (light sleep, a flash operation) while the debugger
// server forwards its log lines: a proxy in front of gdbserver holds the interrupt while the
// file "deaf" exists and sends console output meanwhile, as OpenOCD does.
TEST_F(RunningTarget, ATargetThatHaltsLateKeepsGdbConnectedAndOneInterruptPending) {
    const fs::path chip = bridge_.folder().parent_path() / "chip";
    fs::create_directories(chip);
    const auto events = [&] { return test_support::read_file(chip / "events.log"); };
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    server_ = std::make_unique<test_support::remote_server>(
        elf_, QStringList{QString::fromStdString(trigger_.string())}, 3334);
    QProcess proxy;
    proxy.setProcessChannelMode(QProcess::ForwardedChannels);
    proxy.start("python3", {"-u", BRIDGE_FIXTURES "/gdb/unhaltable_target.py", "3333", "3334",
                            QString::fromStdString(chip.string())});
    for (int i = 0; i < 200 && !fs::exists(chip / "events.log"); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_THAT(events(), HasSubstr("listening"));
    bridge_.start_and_wait_listening();
    page_ = std::make_unique<ws_client>();
    ASSERT_EQ(page_->request(upload(elf_)), kTransferred) << bridge_.output();
    const auto gdbs = test_support::child_pids(bridge_.pid());

    EXPECT_EQ(answered_within("ADD_BREAKPOINT_trigger.c:" + TRIGGERED, 5s),
              result("Added breakpoint", "1"));
    EXPECT_EQ(answered_within("c&", 5s), result("", "1"));
    test_support::write_file(chip / "deaf", "");
    // Each action fails at the halt's bound without claiming success; GDB gets one interrupt.
    for (const char* command : {"print 1", "info registers", "STEP_OVER"}) {
        SCOPED_TRACE(command);
        const auto began = clock_type::now();
        EXPECT_EQ(request(command), kGeneric);
        EXPECT_GE(clock_type::now() - began, 4s) << "the halt's bound is 5 s";
        EXPECT_LT(clock_type::now() - began, 10s);
    }
    EXPECT_THAT(bridge_.output(), HasSubstr("the target did not halt within 5 s of the interrupt; "
                                            "GDB is still connected to it"));
    EXPECT_EQ(count(events(), "interrupt held"), 1U) << events();

    // The chip halts: the next action works, with the same GDB on the same connection.
    fs::remove(chip / "deaf");
    EXPECT_EQ(answered_within("print 1", 5s), result("", "1"));
    EXPECT_THAT(events(), HasSubstr("interrupt forwarded"));
    press();
    EXPECT_EQ(answered_within("STEP_OVER", 5s), result("Breakpoint Hit", "\"" + TRIGGERED + "\""));
    EXPECT_EQ(test_support::child_pids(bridge_.pid()), gdbs) << "GDB was ended";
    for (const char* dropped : {"detach", "kill", "closed"}) {
        EXPECT_THAT(events(), Not(HasSubstr(dropped))) << "GDB let go of the target";
    }
    bridge_.close();
    proxy.waitForFinished(5000);
}

// Commands that make GDB read the lines after them as a block's body: those the bridge can see
// are refused; "eval" builds one at run time, which the bridge closes. Either way the next
// action is answered and the breakpoints stay. ("eval" reaches GDB only when the user allows
// host commands.)
TEST_F(RunningTarget, NoActionLeavesGdbDeaf) {
    test_support::write_file(bridge_.folder() / "bridge_settings.txt", "allow-host-commands\n");
    start();
    EXPECT_EQ(request("ADD_BREAKPOINT_trigger.c:" + TRIGGERED), result("Added breakpoint", "1"));
    for (const char* opener :
         {"thread apply all if 1", "frame apply all if 1", "taas if 1", "faas if 1", "tfaas if 1",
          "eval \\\"if 1\\\"", "thread apply 1 commands", "eval \\\"while 0\\\""}) {
        SCOPED_TRACE(opener);
        request(opener);
        EXPECT_EQ(answered_within("print 1", 12s), result("", "1"));
    }
    press();
    EXPECT_EQ(answered_within("STEP_OVER", 5s), result("Breakpoint Hit", "\"" + TRIGGERED + "\""));
}

}  // namespace
