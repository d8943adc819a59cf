// The debugger server the tests and the demo put in place of OpenOCD
// (examples/demo-firmware/debug_server.py in front of gdbserver), driven by the host's GDB in
// GDB/MI as the bridge drives it.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QProcess>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_process.h"
#include "remote_target.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::remote_server;
using test_support::server_kind;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using clock_type = std::chrono::steady_clock;

// The host's GDB in GDB/MI, read line by line.
class mi_gdb {
  public:
    explicit mi_gdb(const fs::path& elf) {
        gdb_.setProcessChannelMode(QProcess::MergedChannels);
        gdb_.start("gdb", {"-q", "-nx", "--interpreter=mi3", QString::fromStdString(elf.string())});
        if (!gdb_.waitForStarted(10000))
            throw std::runtime_error("gdb did not start");
        wait_for("(gdb)", 20s);
    }
    ~mi_gdb() {
        if (gdb_.state() == QProcess::NotRunning)
            return;
        gdb_.write("-gdb-exit\n");
        if (!gdb_.waitForFinished(5000)) {
            gdb_.kill();
            gdb_.waitForFinished();
        }
    }

    // Sends `command`; the records up to and including its result record (^...).
    std::vector<std::string> run(const std::string& command) {
        gdb_.write((command + "\n").c_str());
        std::vector<std::string> records;
        do {
            records.push_back(next_line(20s));
        } while (records.back()[0] != '^');
        return records;
    }

    // Reads records until one starts with `prefix` and returns it.
    std::string wait_for(const std::string& prefix, std::chrono::seconds limit) {
        const auto deadline = clock_type::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::seconds>(deadline - clock_type::now());
            std::string line = next_line(std::max(left, 1s));
            if (line.rfind(prefix, 0) == 0)
                return line;
        }
    }

  private:
    std::string next_line(std::chrono::seconds limit) {
        const auto deadline = clock_type::now() + limit;
        while (!gdb_.canReadLine()) {
            if (clock_type::now() > deadline || gdb_.state() == QProcess::NotRunning)
                throw std::runtime_error("no record from gdb after:\n" + said_);
            gdb_.waitForReadyRead(100);
        }
        std::string line = gdb_.readLine().toStdString();
        said_ += line;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line.empty() ? " " : line;
    }

    QProcess gdb_;
    std::string said_;  // for the message of a failure
};

std::string console(const std::string& command) {
    return "-interpreter-exec console \"" + command + "\"";
}

// The relay's events, once `last` has arrived (the relay writes them as GDB's packets come).
std::vector<std::string> events_up_to(const remote_server& server, const std::string& last) {
    const auto deadline = clock_type::now() + 5s;
    auto events = server.events();
    while ((events.empty() || events.back() != last) && clock_type::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        events = server.events();
    }
    return events;
}

class DebugServer : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new QTemporaryDir;
        test_support::compile_demo_program(elf());
    }
    static void TearDownTestSuite() { delete folder_; }
    static fs::path elf() { return fs::path(folder_->path().toStdString()) / "loop.elf"; }

    static QTemporaryDir* folder_;
};

QTemporaryDir* DebugServer::folder_ = nullptr;

// How each kind of server answers the bridge's `monitor reset halt`, with GDB's acks on (the
// relay then acks GDB's packet and keeps GDB's acks of its own packets from gdbserver) and off
// (GDB's usual QStartNoAckMode).
struct reset_case {
    const char* name;
    server_kind kind;
    const char* target_stream;  // a line GDB shows on its target stream
    const char* result;         // how GDB's result record starts
};

const reset_case RESET_CASES[] = {
    {"OpenOCDLike", server_kind::accepts_reset,
     R"(@"Target halted. PRO_CPU: PC=0x400E18BE (active)    APP_CPU: PC=0x400E18BE\n")", "^done"},
    {"Refusing", server_kind::refuses_reset, R"(@"unknown command: 'reset'\n")", "^done"},
    {"PlainGdbserver", server_kind::plain_gdbserver, R"(@"Unknown monitor command.\n")",
     "^error,msg=\"Protocol error with Rcmd\""},
};

void PrintTo(const reset_case& row, std::ostream* out) {
    *out << row.name;
}

class ResetAnswer : public DebugServer,
                    public testing::WithParamInterface<std::tuple<reset_case, bool>> {};

TEST_P(ResetAnswer, IsTheServersAndOtherMonitorCommandsReachGdbserver) {
    const auto& [row, acks] = GetParam();
    remote_server server(elf(), {}, 0, row.kind);
    mi_gdb gdb(elf());
    if (acks) {
        ASSERT_EQ(gdb.run("-gdb-set remote noack-packet off").back(), "^done");
    }
    ASSERT_THAT(gdb.run("-target-select extended-remote :" + std::to_string(server.port())),
                Contains("^connected"));

    const auto reset = gdb.run(console("monitor reset halt"));
    EXPECT_THAT(reset, Contains(row.target_stream));
    EXPECT_THAT(reset.back(), StartsWith(row.result));
    const auto help = gdb.run(console("monitor help"));
    EXPECT_THAT(help, Contains(R"(@"The following monitor commands are supported:\n")"));
    EXPECT_EQ(help.back(), "^done");
    // The connection still carries ordinary requests after the made-up packets.
    EXPECT_THAT(gdb.run("-data-evaluate-expression counter").back(), StartsWith("^done,value="));

    if (row.kind == server_kind::plain_gdbserver) {
        EXPECT_TRUE(server.events_file().empty());
    } else {
        EXPECT_THAT(events_up_to(server, "monitor help"),
                    ElementsAre("connected", "monitor reset halt", "monitor help"));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ResetAnswer,
                         testing::Combine(testing::ValuesIn(RESET_CASES), testing::Bool()),
                         [](const testing::TestParamInfo<ResetAnswer::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "WithAcks" : "WithoutAcks");
                         });

TEST_F(DebugServer, PassesRunsAndStopsAndRecordsWhatGdbDid) {
    remote_server server(elf(), {}, 0);
    mi_gdb gdb(elf());
    // As the bridge runs GDB: it reads commands while the target runs.
    ASSERT_EQ(gdb.run("-gdb-set mi-async on").back(), "^done");
    const auto connected =
        gdb.run("-target-select extended-remote :" + std::to_string(server.port()));
    ASSERT_THAT(connected, Contains("^connected"));
    // The program outlives a detach: the test ends it itself.
    long program = 0;
    for (const auto& record : connected) {
        const auto at = record.find("=thread-group-started,id=\"i1\",pid=\"");
        if (at != std::string::npos)
            program = std::stol(record.substr(at + 35));
    }
    ASSERT_GT(program, 0) << testing::PrintToString(connected);
    struct ender {
        long pid;
        ~ender() {
            if (test_support::process_alive(pid))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    } end_program{program};

    EXPECT_EQ(gdb.run(console("monitor reset halt")).back(), "^done");
    const std::string tick = test_support::demo_line("TICK");
    ASSERT_THAT(gdb.run("-break-insert loop.c:" + tick).back(), StartsWith("^done,bkpt="));
    for (int hit = 0; hit < 2; ++hit) {
        EXPECT_EQ(gdb.run("-exec-continue").back(), "^running");
        const auto stop = gdb.wait_for("*stopped", 10s);
        EXPECT_THAT(stop, HasSubstr("reason=\"breakpoint-hit\""));
        EXPECT_THAT(stop, HasSubstr("line=\"" + tick + "\""));
    }
    // The interrupt byte travels outside packets.
    ASSERT_EQ(gdb.run("-break-delete").back(), "^done");
    EXPECT_EQ(gdb.run("-exec-continue").back(), "^running");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gdb.run("-exec-interrupt").back(), "^done");
    EXPECT_THAT(gdb.wait_for("*stopped", 10s), HasSubstr("signal-name=\"SIGINT\""));

    EXPECT_EQ(gdb.run("-target-detach").back(), "^done");
    EXPECT_EQ(gdb.run("-target-disconnect").back(), "^done");
    EXPECT_THAT(events_up_to(server, "closed"),
                ElementsAre("connected", "monitor reset halt", "detach", "closed"));
    EXPECT_THAT(server.events(), Not(Contains("kill")));
}

}  // namespace
