// How an upload puts its files in place. A new file replaces the old one in one step, so that a
// process holding the old one open (GDB holds main.elf) goes on reading the old bytes; temporary
// files of a bridge that was killed during an upload go at its next start; and a first upload
// that is abandoned never removes the debug folder under another connection's transfer.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QProcess>
#include <QTemporaryDir>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>

#include "base/paths.h"
#include "bridge_process.h"
#include "browser_connection/browser_connection.h"
#include "browser_connection/replacement_file.h"
#include "debugger_connection/debugger_connection.h"
#include "host_gdb.h"
#include "messages.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::base64_encode;
using test_support::read_file;

const std::string& kGeneric = test_support::GENERIC_ERROR_REPLY;
const std::string& kTransferred = test_support::TRANSFERRED_REPLY;

// Small, so that test contents are spooled as a large upload is.
constexpr std::size_t kThreshold = 256;

std::vector<fs::path> temporary_files(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (bridge::is_temporary_upload_name(entry.path()))
            found.push_back(entry.path());
    }
    return found;
}

// A program GDB loads: the new main.elf of the tests.
std::string new_image() {
    return read_file("/bin/true");
}

// Handles a message in pieces of 1000 bytes, as the transport hands over a large one.
std::string streamed(const std::string& message) {
    auto stream = bridge::begin_command_message(false, kThreshold);
    for (std::size_t at = 0; at < message.size(); at += 1000)
        stream->piece(message.data() + at, std::min<std::size_t>(1000, message.size() - at));
    return stream->finish();
}

std::string whole(const std::string& message) {
    return bridge::handle_message(message, false);
}

// One program folder for the whole test program, with the host's GDB, which the first transfer
// starts on its main.elf for good.
class Uploads : public testing::Test {
  protected:
    // Once for all suites of the program: GDB, once started, loads main.elf from this folder.
    static void SetUpTestSuite() {
        if (program_dir != nullptr)
            return;
        program_dir = new QTemporaryDir;
        bridge::set_program_folder(program());
        bridge::set_gdb_start_delay(0ms);
        test_support::install_host_gdb(program());
    }

    static fs::path program() { return fs::path(program_dir->path().toStdString()); }
    static fs::path debug() { return program() / "debug"; }

    // Starts GDB on an image it can load, so that later transfers of main.elf reload it.
    void SetUp() override {
        if (bridge::dbg_instance.load() == nullptr) {
            testing::internal::CaptureStdout();
            const std::string reply =
                whole(test_support::transfer_message("main.elf", base64_encode(new_image())));
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(reply, kTransferred);
        }
        fs::remove_all(debug());
        fs::create_directories(debug());
    }

    static inline QTemporaryDir* program_dir = nullptr;
};

// A process that opens `path`, as GDB holds its image, and reads it only when told to.
class file_holder {
  public:
    explicit file_holder(const fs::path& path) {
        holder_.start("/bin/sh", {"-c", "exec 3<\"$1\" && echo held && read go && cat <&3", "sh",
                                  QString::fromStdString(path.string())});
        holder_.waitForReadyRead(10000);
        held_ = holder_.readLine() == "held\n";
    }

    bool held() const { return held_; }

    // What the open file holds now, read through the descriptor opened before.
    std::string read_held() {
        holder_.write("go\n");
        holder_.closeWriteChannel();
        holder_.waitForFinished(10000);
        return holder_.readAllStandardOutput().toStdString();
    }

  private:
    QProcess holder_;
    bool held_ = false;
};

struct holder_case {
    const char* name;
    bool in_pieces;
    std::string content;  // Base64 text
    std::string reply;
    std::string by_name;  // what main.elf holds afterwards
};

void PrintTo(const holder_case& c, std::ostream* os) {
    *os << c.name;
}

class HeldImage : public Uploads, public testing::WithParamInterface<holder_case> {};

TEST_P(HeldImage, KeepsItsOldBytesForTheProcessHoldingIt) {
    const holder_case& c = GetParam();
    const std::string old_bytes = "the image GDB loaded " + std::string(8 << 10, 'o');
    test_support::write_file(debug() / "main.elf", old_bytes);
    file_holder holder(debug() / "main.elf");
    ASSERT_TRUE(holder.held());

    const std::string message = test_support::transfer_message("main.elf", c.content);
    EXPECT_EQ(c.in_pieces ? streamed(message) : whole(message), c.reply);

    EXPECT_EQ(holder.read_held(), old_bytes);
    EXPECT_EQ(read_file(debug() / "main.elf"), c.by_name);
    EXPECT_THAT(temporary_files(debug()), testing::IsEmpty());
}

std::vector<holder_case> holder_cases() {
    const std::string image = base64_encode(new_image());
    return {
        {"new_image_whole", false, image, kTransferred, new_image()},
        {"new_image_in_pieces", true, image, kTransferred, new_image()},
        {"undecodable_whole", false, image + "A", kGeneric, ""},
        {"undecodable_in_pieces", true, image + "A", kGeneric, ""},
        {"undecodable_before_spooling", true, "A", kGeneric, ""},
        {"not_ascii_in_pieces", true, image + "\xc3\xa9", kGeneric, ""},
    };
}

INSTANTIATE_TEST_SUITE_P(Uploads, HeldImage, testing::ValuesIn(holder_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A transfer that has used the debug folder keeps it, whatever becomes of another connection's
// first upload, which made the folder for its temporary file and is then abandoned.
struct other_transfer {
    const char* name;
    bool in_pieces;
    std::string message;
    std::string reply;
    std::vector<std::string> files;  // in the debug folder afterwards
};

void PrintTo(const other_transfer& c, std::ostream* os) {
    *os << c.name;
}

class AbandonedFirstUpload : public Uploads, public testing::WithParamInterface<other_transfer> {};

TEST_P(AbandonedFirstUpload, LeavesTheFolderThatAnotherTransferUsed) {
    const other_transfer& c = GetParam();
    fs::remove_all(debug());
    const std::string first =
        test_support::transfer_message("main.elf", base64_encode(std::string(4 * kThreshold, 'x')));
    auto abandoned = bridge::begin_command_message(false, kThreshold);
    abandoned->piece(first.data(), first.size() - 10);
    ASSERT_THAT(temporary_files(debug()), testing::SizeIs(1)) << "the first upload is spooled";

    EXPECT_EQ(c.in_pieces ? streamed(c.message) : whole(c.message), c.reply);
    abandoned->abandon();

    ASSERT_TRUE(fs::is_directory(debug()));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(debug()))
        files.push_back(entry.path().filename().string());
    EXPECT_THAT(files, testing::UnorderedElementsAreArray(c.files));
    // The next upload writes into the folder as usual.
    EXPECT_EQ(whole(test_support::transfer_message("next.bin", "AAAA")), kTransferred);
}

std::vector<other_transfer> other_transfers() {
    const std::string empty_list = R"({"type": "FILE_TRANSFER", "filebuffers": []})";
    const std::string bad_name = test_support::transfer_message("../outside.bin", "AAAA");
    const std::string long_file =
        test_support::transfer_message("a.bin", base64_encode(std::string(4 * kThreshold, 'a')));
    return {
        {"empty_list", false, empty_list, kTransferred, {}},
        {"failed_transfer", false, bad_name, kGeneric, {}},
        {"one_file_whole", false, long_file, kTransferred, {"a.bin"}},
        {"one_file_in_pieces", true, long_file, kTransferred, {"a.bin"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Uploads, AbandonedFirstUpload, testing::ValuesIn(other_transfers()),
                         [](const auto& info) { return std::string(info.param.name); });

// Both at once, as two connections do: the transfers on one thread never find the folder gone
// while abandoned first uploads come and go on another.
TEST_F(Uploads, TransfersNeverLoseTheFolderToAbandonedUploadsOnAnotherThread) {
    const std::string first =
        test_support::transfer_message("main.elf", base64_encode(std::string(4 * kThreshold, 'x')));
    std::atomic<bool> done = false;
    std::thread abandoning([&] {
        while (!done) {
            auto stream = bridge::begin_command_message(false, kThreshold);
            stream->piece(first.data(), first.size() - 10);
            stream->abandon();
        }
    });
    int failed = 0;
    for (int i = 0; i < 300; ++i) {
        std::error_code ec;
        fs::remove_all(debug(), ec);  // each transfer is a first one (the other thread's file may
                                      // come in meanwhile, which the next round removes)
        if (whole(test_support::transfer_message("a.bin", "YWFh")) != kTransferred ||
            read_file(debug() / "a.bin") != "aaa")
            ++failed;
    }
    done = true;
    abandoning.join();
    EXPECT_EQ(failed, 0);
}

// The real program, killed while a large upload arrives: the temporary file it leaves goes when it
// is started again, before it reads a message.
TEST(KilledBridge, LeavesNoTemporaryFileAfterItsNextStart) {
    test_support::bridge_process bridge;
    const fs::path debug = bridge.folder() / "debug";
    fs::create_directories(debug);
    test_support::write_file(debug / "main.elf", "old image");
    bridge.start_and_wait_listening();

    namespace beast = boost::beast;
    boost::asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    ws.next_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8765));
    ws.handshake("127.0.0.1", "/");
    const std::string start =
        R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "main.elf", "encoded_content": ")" +
        base64_encode(std::string(1 << 20, 'x'));
    ws.write_some(false, boost::asio::buffer(start));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (temporary_files(debug).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_THAT(temporary_files(debug), testing::SizeIs(1)) << "the upload was not spooled";
    ::kill(static_cast<pid_t>(bridge.pid()), SIGKILL);
    EXPECT_EQ(bridge.wait_exit(), -1);
    ASSERT_THAT(temporary_files(debug), testing::SizeIs(1)) << "a killed bridge removes nothing";

    bridge.start_and_wait_listening();
    // Once a message is answered, whatever happens before the first one has happened.
    test_support::ws_client client;
    EXPECT_EQ(client.request(R"({"type": "OTHER"})"), R"({"status": "Unknown command type"})");
    EXPECT_THAT(temporary_files(debug), testing::IsEmpty());
    EXPECT_EQ(read_file(debug / "main.elf"), "old image");
    EXPECT_THAT(bridge.output(), testing::HasSubstr("Removed 1 unfinished upload file(s)"));
}

}  // namespace
