// A page that asks ("output": true) sees what GDB answered for its action and why an action
// failed; every other page gets the replies it always got, byte for byte. Through the real bridge
// with the host's GDB and gdbserver behind the relay that answers resets as OpenOCD does.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>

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
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const std::string& kGeneric = test_support::GENERIC_ERROR_REPLY;
const std::string TICK = test_support::demo_line("TICK");

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// The message for `action`, with `extra` members ("" for none).
std::string message(const std::string& action, const std::string& extra = "") {
    return R"({"type": "DEBUG_REQUEST", "action": )" + quoted(action) + extra + "}";
}

std::string result(const std::string& status, const std::string& line_json = "1") {
    return R"({"status": ")" + status + R"(", "lineNumber": )" + line_json + "}";
}

class PageOutput : public testing::Test {
  protected:
    void SetUp() override {
        bridge_ = std::make_unique<bridge_process>();
        const fs::path elf = bridge_->folder().parent_path() / "build" / "main.elf";
        test_support::compile_demo_program(elf);
        test_support::install_host_gdb(bridge_->folder());
        server_ = std::make_unique<test_support::remote_server>(elf);
        bridge_->start_and_wait_listening();
        page_ = std::make_unique<ws_client>();
        const std::string image = test_support::read_file(elf);
        ASSERT_EQ(page_->request(test_support::transfer_message(
                      "main.elf", test_support::base64_encode(image))),
                  test_support::TRANSFERRED_REPLY)
            << bridge_->output();
    }

    void TearDown() override {
        page_.reset();
        if (bridge_ && bridge_->running())
            bridge_->close();
        if (HasFailure())
            std::cerr << "The bridge's log:\n" << bridge_->output();
    }

    std::string request(const std::string& text) { return page_->request(text); }

    // Asks with "output": true; checks that the reply is today's with "output" after its
    // members, and returns GDB's words.
    std::string output_of(const std::string& action, const std::string& today) {
        const std::string reply = request(message(action, R"(, "output": true)"));
        const std::string members = today.substr(0, today.size() - 1);
        EXPECT_THAT(reply, StartsWith(members + R"(, "output": ")"));
        EXPECT_THAT(reply, EndsWith("\"}"));
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(reply));
        EXPECT_TRUE(document.isObject()) << reply;
        return document.object().value("output").toString().toStdString();
    }

    std::unique_ptr<bridge_process> bridge_;
    std::unique_ptr<test_support::remote_server> server_;
    std::unique_ptr<ws_client> page_;
};

struct output_case {
    std::string action;
    std::string today;  // the reply without the member, byte for byte
    testing::Matcher<std::string> output;
};

std::string refused(const std::string& command) {
    return "refused the GDB command \"" + command + "\" from the page";
}

TEST_F(PageOutput, TheAnswerOfEachActionOnlyWhenAsked) {
    const std::string hit = "Breakpoint Hit";
    const std::vector<output_case> cases = {
        {"START", result("Target Halted"),
         AllOf(HasSubstr("esp32.cpu0: Debug controller was reset.\n"),
               HasSubstr("Target halted. PRO_CPU: PC=0x400E18BE"))},
        // A breakpoint again at the same place is one more: GDB notes the others first.
        {"ADD_BREAKPOINT_loop.c:" + TICK, result("Added breakpoint"),
         ContainsRegex("^(Note: .*\n)?Breakpoint [0-9]+ at 0x[0-9a-f]+: file .*/loop.c, line " +
                       TICK + ".\n$")},
        {"STEP_OVER", result(hit, quoted(TICK)),
         AllOf(StartsWith("Continuing.\n"),
               ContainsRegex("\nBreakpoint [0-9]+, tick \\(\\) at .*/loop.c:" + TICK + "\n"),
               HasSubstr(TICK + "\t    counter++; /* TICK */\n"), Not(HasSubstr("Error")))},
        {"print 6*7", result(""), MatchesRegex("\\$[0-9]+ = 42\n")},
        {"bt", result(""),
         AllOf(ContainsRegex("^#0  tick \\(\\) at .*/loop.c:" + TICK + "\n#1  "),
               HasSubstr(" in main ()"))},
        {"info registers rip", result(""), MatchesRegex("rip +0x[0-9a-f]+ +0x[0-9a-f]+ <tick.*\n")},
        // GDB's error is its answer; the reply says "" as for any typed command.
        {"print no_such_symbol", result(""),
         testing::Eq("No symbol \"no_such_symbol\" in current context.\n")},
        // Failures: GDB's words, then the plain words the log and the window get.
        {"ADD_BREAKPOINT_loop.c:100000", kGeneric,
         AllOf(HasSubstr("No line 100000 in file \"loop.c\"."),
               HasSubstr("\nError: ADD_BREAKPOINT_loop.c:100000: "),
               HasSubstr("GDB set no breakpoint"))},
        {"shell touch /tmp/x", kGeneric,
         AllOf(StartsWith("Error: " + refused("shell touch /tmp/x") + "\n"),
               HasSubstr("\"shell\" runs a program on this computer"),
               HasSubstr("add the line allow-host-commands to"))},
        {"pipe print 1 | cat", kGeneric,
         AllOf(StartsWith("Error: " + refused("pipe print 1 | cat") + "\n"),
               HasSubstr("allow-host-commands"))},
        {"-interpreter-exec console \"shell ls\"", kGeneric,
         AllOf(StartsWith("Error: " + refused("-interpreter-exec console \"shell ls\"") + "\n"),
               HasSubstr("allow-host-commands"))},
        {"python print(1)", kGeneric,
         AllOf(StartsWith("Error: " + refused("python print(1)") + "\n"),
               HasSubstr("allow-host-commands"))},
        {"no_such_command", kGeneric,
         AllOf(StartsWith("Error: " + refused("no_such_command") + "\n"),
               HasSubstr("is a command the bridge does not know"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(request(message(c.action)), c.today) << "without the member";
        EXPECT_EQ(request(message(c.action, R"(, "output": false)")), c.today);
        EXPECT_EQ(request(message(c.action, R"(, "output": "yes")")), c.today);
        EXPECT_THAT(output_of(c.action, c.today), c.output);
    }
    // A transfer's reply never carries GDB's words.
    const std::string upload = test_support::transfer_message("notes.txt", "aGk=");
    EXPECT_EQ(request(R"({"output": true, )" + upload.substr(1)), test_support::TRANSFERRED_REPLY);
}

TEST_F(PageOutput, LinesPrintedBeforeTheActionAreNotItsOwn) {
    ASSERT_EQ(request(message("START")), result("Target Halted"));
    ASSERT_EQ(request(message("ADD_BREAKPOINT_loop.c:" + TICK)), result("Added breakpoint"));
    ASSERT_EQ(request(message("STEP_OVER")), result("Breakpoint Hit", quoted(TICK)));
    // "next" is answered once the target runs; GDB prints where it stopped a moment later, while
    // no action is under way.
    const std::string next = output_of("next", result(""));
    std::this_thread::sleep_for(1s);
    ASSERT_THAT(bridge_->output(), Not(HasSubstr("Error"))) << next;
    EXPECT_THAT(output_of("print 6*7", result("")), MatchesRegex("\\$[0-9]+ = 42\n"));
}

TEST_F(PageOutput, AnAnswerPastTheBoundIsCutWithALineThatSaysSo) {
    ASSERT_EQ(request(message("START")), result("Target Halted"));
    // The host's stack holds at least 128 KiB below the stack pointer, mapped; the answer is
    // about 300 KiB.
    const std::string output = output_of("x/20000xw $sp - 80000", result(""));
    EXPECT_LE(output.size(), 64U * 1024U + 100U);
    EXPECT_THAT(output, MatchesRegex("(0x[0-9a-f]+:(\t0x[0-9a-f]{8})+\n)+"
                                     "\\[[0-9]+ more bytes of GDB's answer left out\\]\n"));
    // The bridge goes on with the next action.
    EXPECT_THAT(output_of("print 6*7", result("")), MatchesRegex("\\$[0-9]+ = 42\n"));
}

TEST_F(PageOutput, NoDebuggerServerIsTheReasonOfAFailedStart) {
    server_->stop();
    const std::string output = output_of("START", kGeneric);
    EXPECT_THAT(output, HasSubstr("Error: START: "));
    EXPECT_THAT(output, HasSubstr("port 3333")) << output;
}

}  // namespace
