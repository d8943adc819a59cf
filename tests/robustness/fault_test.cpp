// Faults around the real bridge: GDB or the debugger server going away, a debug folder that
// cannot be written, a full disk, a second bridge. Each must give the generic error reply (or
// the error report) and keep what was stored before.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QProcess>

#include "bridge_process.h"
#include "host_gdb.h"
#include "messages.h"
#include "raw_peer.h"
#include "remote_target.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::bridge_process;
using test_support::ws_client;

const std::string kGeneric =
    R"({"status": "Unable to process request. Please check your device connections before trying again"})";
const std::string kTransferred = R"({"status": "file transferred successfully"})";
const std::string kKeptContent = "kept";  // "a2VwdA==" in Base64

std::string transfer(const std::string& name, const std::string& encoded) {
    return R"({"filename": ")" + name + R"(", "encoded_content": ")" + encoded + R"("})";
}

std::string transfer_message(const std::vector<std::string>& files) {
    std::string list;
    for (const auto& f : files)
        list += (list.empty() ? "" : ", ") + f;
    return R"({"type": "FILE_TRANSFER", "filebuffers": [)" + list + "]}";
}

// Stores keep.bin without starting GDB: the bad name after it fails the message before the
// debug interface would be built.
void store_kept_file(ws_client& page) {
    ASSERT_EQ(page.request(transfer_message(
                  {transfer("keep.bin", "a2VwdA=="), transfer("../not-here", "AA==")})),
              kGeneric);
}

std::string action(const std::string& text) {
    return R"({"type": "DEBUG_REQUEST", "action": ")" + text + R"("})";
}

// A bridge with host GDB behind it, and gdbserver on 3333 that the test may kill.
class WithGdb : public testing::Test {
  protected:
    void SetUp() override {
        elf_ = bridge_.folder().parent_path() / "build" / "main.elf";
        test_support::compile_demo_program(elf_);
        test_support::install_host_gdb(bridge_.folder());
        server_.setProcessChannelMode(QProcess::MergedChannels);
        server_.start("gdbserver",
                      {"--once", "127.0.0.1:3333", QString::fromStdString(elf_.string())});
        std::string said;
        while (said.find("Listening on port 3333") == std::string::npos &&
               server_.waitForReadyRead(10000)) {
            said += server_.readAll().toStdString();
        }
        ASSERT_NE(said.find("Listening on port 3333"), std::string::npos) << said;
        bridge_.start_and_wait_listening();
        page_ = std::make_unique<ws_client>();
        ASSERT_EQ(page_->request(transfer_message({transfer(
                      "main.elf", test_support::base64_encode(test_support::read_file(elf_)))})),
                  kTransferred)
            << bridge_.output();
        store_kept_file(*page_);
        ASSERT_EQ(
            page_->request(action("ADD_BREAKPOINT_loop.c:" + test_support::demo_line("NEVER"))),
            R"({"status": "Added breakpoint", "lineNumber": 1})");
    }

    void TearDown() override {
        page_.reset();
        EXPECT_EQ(bridge_.close(), 0);
        if (server_.state() != QProcess::NotRunning) {
            server_.kill();
            server_.waitForFinished();
        }
        test_support::kill_program_processes(elf_);
    }

    void expect_nothing_lost() {
        EXPECT_EQ(test_support::read_file(bridge_.folder() / "debug" / "keep.bin"), kKeptContent);
        EXPECT_EQ(test_support::read_file(bridge_.folder() / "debug" / "main.elf"),
                  test_support::read_file(elf_));
        EXPECT_EQ(page_->request(R"({"type": "OTHER"})"), R"({"status": "Unknown command type"})");
    }

    bridge_process bridge_;
    fs::path elf_;
    QProcess server_;
    std::unique_ptr<ws_client> page_;
};

TEST_F(WithGdb, GdbKilledDuringBreakpointPollFailsThatRequestAtOnce) {
    page_->send(action("STEP_OVER"));  // the breakpoint is never reached: the poll goes on
    std::this_thread::sleep_for(1s);
    const auto children = test_support::child_pids(bridge_.pid());
    const long gdb = children.size() == 1 ? children[0] : 0;
    ASSERT_GT(gdb, 0);
    ::kill(static_cast<pid_t>(gdb), SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(page_->receive(), kGeneric);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 12s)
        << "the poll went on without GDB until its bound";
    // GDB is never restarted: later actions fail the same way, and the bridge keeps serving.
    EXPECT_EQ(page_->request(action("START")), kGeneric);
    expect_nothing_lost();
}

TEST_F(WithGdb, DebuggerServerDroppingTheConnection) {
    page_->send(action("STEP_OVER"));
    std::this_thread::sleep_for(1s);
    server_.kill();  // the target runs: the server goes away in the middle of "continue"
    server_.waitForFinished();
    const auto lost = std::chrono::steady_clock::now();
    // The wait ends when the connection is found gone, not at the poll's 30-second bound.
    EXPECT_EQ(page_->receive(60s), kGeneric);
    EXPECT_LT(std::chrono::steady_clock::now() - lost, 10s);
    EXPECT_THAT(bridge_.output(),
                testing::HasSubstr("the connection to the debugger server on port 3333 was lost"));
    // Nothing listens now: a reset cannot be carried out, and says so at once.
    EXPECT_EQ(page_->request(action("START")), kGeneric);
    EXPECT_THAT(bridge_.output(),
                testing::HasSubstr("START: no debugger server listens on port 3333"));
    // Commands for GDB alone are answered as usual.
    EXPECT_EQ(page_->request(action("info registers")), R"({"status": "", "lineNumber": 1})");
    expect_nothing_lost();
}

// A private mount namespace for this test program and the bridges it starts, so that the small
// file systems below vanish with it, whatever happens.
bool private_mounts(std::string& why) {
    static int state = 0;  // 0 not tried, 1 done, -1 refused
    if (state == 0) {
        state = -1;
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("making mounts private: ") + std::strerror(errno);
        } else {
            state = 1;
        }
    }
    if (state != 1 && why.empty())
        why = "mounting is not allowed here";
    return state == 1;
}

// The bridge whose debug folder is a small tmpfs; root's permission bits would not stop root,
// a read-only or full file system does.
class SmallDebugFolder : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!private_mounts(why)) {
            GTEST_SKIP() << "needs a mount namespace and tmpfs (" << why << ")";
        }
        debug_ = bridge_.folder() / "debug";
        fs::create_directories(debug_);
        if (::mount("tmpfs", debug_.c_str(), "tmpfs", 0, "size=256k") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        }
        mounted_ = true;
        bridge_.start_and_wait_listening();
        page_ = std::make_unique<ws_client>();
        store_kept_file(*page_);
        ASSERT_EQ(test_support::read_file(debug_ / "keep.bin"), kKeptContent);
    }

    void TearDown() override {
        page_.reset();
        if (bridge_.running()) {
            EXPECT_EQ(bridge_.close(), 0);
        }
        if (mounted_)
            ::umount2(debug_.c_str(), MNT_DETACH);
    }

    void expect_nothing_lost() {
        EXPECT_EQ(test_support::read_file(debug_ / "keep.bin"), kKeptContent);
        EXPECT_EQ(page_->request(action("START")), R"({"status": "no elf file found"})");
        EXPECT_TRUE(bridge_.running());
    }

    bridge_process bridge_;
    fs::path debug_;
    bool mounted_ = false;
    std::unique_ptr<ws_client> page_;
};

TEST_F(SmallDebugFolder, ReadOnlyDebugFolderFailsTheUpload) {
    ASSERT_EQ(::mount("tmpfs", debug_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k"), 0)
        << std::strerror(errno);
    EXPECT_EQ(page_->request(transfer_message({transfer("main.elf", "f0VMRg==")})), kGeneric);
    EXPECT_FALSE(fs::exists(debug_ / "main.elf"));
    EXPECT_NE(bridge_.output().find("Error: "), std::string::npos);
    // Replacing a stored file fails as well, and leaves it as it was.
    EXPECT_EQ(page_->request(transfer_message({transfer("keep.bin", "AAAA")})), kGeneric);
    expect_nothing_lost();
}

TEST_F(SmallDebugFolder, FullDiskFailsTheUploadWithoutATruncatedFile) {
    const std::string image(1 << 20, '\x5a');  // four times the file system's size
    EXPECT_EQ(page_->request(
                  transfer_message({transfer("main.elf", test_support::base64_encode(image))})),
              kGeneric);
    // Nothing that looks like an image: either no file or an empty one.
    EXPECT_EQ(test_support::read_file(debug_ / "main.elf"), "");
    EXPECT_NE(bridge_.output().find("Error: "), std::string::npos);
    expect_nothing_lost();
}

TEST(SecondBridge, ReportsThePortTakenAndTheFirstKeepsServing) {
    bridge_process first;
    first.start_and_wait_listening();
    ws_client page;
    store_kept_file(page);

    bridge_process second;
    second.start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (second.errors().find("cannot listen") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(second.errors().find("cannot listen on port 8765"), std::string::npos)
        << second.errors();
    EXPECT_TRUE(second.running()) << "the window stays up";

    // The page's connection and new ones still reach the first bridge.
    EXPECT_EQ(page.request(action("START")), R"({"status": "no elf file found"})");
    ws_client another;
    EXPECT_EQ(another.request(R"({"type": "OTHER"})"), R"({"status": "Unknown command type"})");
    EXPECT_EQ(test_support::read_file(first.folder() / "debug" / "keep.bin"), kKeptContent);
    EXPECT_EQ(second.close(), 0);
    EXPECT_EQ(page.request(action("START")), R"({"status": "no elf file found"})");
    EXPECT_EQ(first.close(), 0);
}

long open_descriptors(qint64 pid) {
    long count = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

// Processor time (user and system, all threads) that a process has used so far.
std::chrono::milliseconds processor_time(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stol(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Out of descriptors, the bridge cannot take the connections that wait for it. It must neither
// spin on them nor stop accepting for good: it idles, and serves again once others close.
TEST(DescriptorLimit, BridgeIdlesWhileRefusingAndServesOnceConnectionsClose) {
    // UndefinedBehaviorSanitizer checks a virtual call by probing memory through a pipe; with no
    // descriptor left the probe fails and it reports every such call as an invalid object.
    if (robustness::kSanitized)
        GTEST_SKIP() << "the sanitizers need descriptors of their own";
    bridge_process bridge;
    bridge.start_and_wait_listening();
    {
        ws_client page;  // the first connection sets up whatever the bridge keeps for later
        EXPECT_EQ(page.request(R"({"type": "OTHER"})"), R"({"status": "Unknown command type"})");
    }
    std::this_thread::sleep_for(300ms);  // until the bridge has closed that connection too
    const long in_use = open_descriptors(bridge.pid());
    const rlimit limit{static_cast<rlim_t>(in_use + 8), static_cast<rlim_t>(in_use + 8)};
    ASSERT_EQ(::prlimit(static_cast<pid_t>(bridge.pid()), RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<std::unique_ptr<robustness::raw_peer>> idle;
    for (int i = 0; i < 40; ++i)
        idle.push_back(std::make_unique<robustness::raw_peer>());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (open_descriptors(bridge.pid()) < in_use + 8 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(open_descriptors(bridge.pid()), in_use + 8) << "the bridge never ran out";
    std::this_thread::sleep_for(200ms);
    EXPECT_NE(bridge.errors().find("cannot take a new connection now (Too many open files)"),
              std::string::npos)
        << bridge.errors();

    const auto used_before = processor_time(bridge.pid());
    std::this_thread::sleep_for(2s);
    const auto used = processor_time(bridge.pid()) - used_before;
    EXPECT_LT(used, 200ms) << "the bridge spins while it refuses connections";

    idle.clear();
    ws_client page;
    EXPECT_EQ(page.request(R"({"type": "OTHER"})", false, 20s),
              R"({"status": "Unknown command type"})");
    EXPECT_TRUE(bridge.running());
    EXPECT_EQ(bridge.close(), 0);
}

}  // namespace
