// The real debug-bridge program in a program folder of its own, driven by a WebSocket client.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <zip.h>
#include <boost/asio/ip/v6_only.hpp>

#ifndef _WIN32
#include <csignal>
#endif
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge_process.h"
#include "host_gdb.h"
#include "messages.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::bridge_process;
using test_support::ws_client;

// Quite different failures get this same reply, so the tests below tell them apart by the lines in
// the bridge's output.
const std::string& kGeneric = test_support::GENERIC_ERROR_REPLY;

// An ASSERT in a helper leaves only the helper: the test is marked as failed, but its caller runs
// on.
void make_zip(const fs::path& path,
              const std::vector<std::pair<std::string, std::string>>& members) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& [name, content] : members) {
        // The archive does not copy the content, and the last argument leaves the buffer with the
        // caller. libzip reads it only in zip_close, so the members must live until then.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

using test_support::transfer_message;

// The requests share one connection, so a refused message must not end it. The lower-case
// "file_transfer" is an unknown type, which shows that type names are compared with their case.
TEST(BridgeProgram, AnswersOverTheWireWithExactBytesAndLogsFailures) {
    bridge_process bridge;
    bridge.start_and_wait_listening();
    ws_client client;

    EXPECT_EQ(client.request("hello"), kGeneric);
    EXPECT_TRUE(client.last_was_text());
    EXPECT_EQ(client.request(R"({"type": "DEBUG_REQUEST"})"), R"({"status": "no elf file found"})");
    EXPECT_EQ(client.request(R"({"type": "DEBUG_REQUEST", "action": "START"})"),
              R"({"status": "no elf file found"})");
    EXPECT_EQ(client.request(R"({"type": "file_transfer"})"),
              R"({"status": "Unknown command type"})");
    // A binary message gets a text reply too.
    EXPECT_EQ(client.request(R"({"type": 7})", true), R"({"status": "Unknown command type"})");
    EXPECT_TRUE(client.last_was_text());

    ASSERT_TRUE(bridge.wait_for_output("Error:  ", 5s));
    EXPECT_EQ(bridge.close(), 0);
}

using test_support::lines_of;

// The lines of the log file in the program folder, each checked for its time stamp and returned
// without it.
std::vector<std::string> logged_lines(const bridge_process& bridge) {
    // The pattern wants the whole line: date, time to the millisecond, one blank, then the text
    // that is handed back.
    static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
    std::vector<std::string> lines;
    for (const std::string& line :
         lines_of(test_support::read_file(bridge.folder() / "debug-bridge.log"))) {
        std::smatch match;
        // A line without a stamp fails the test but does not stop it; an empty string then takes
        // its place, so the number of lines stays right.
        EXPECT_TRUE(std::regex_match(line, match, stamped)) << line;
        lines.push_back(match[1]);
    }
    return lines;
}

// Standard output keeps exactly its lines, and the log file beside the program holds each of
// them once, behind a time stamp, with the error stream's lines among them.
TEST(BridgeProgram, LogFileHoldsEveryOutputLineOnceWhileStandardOutputStaysAsItWas) {
    bridge_process bridge;
    bridge.start_and_wait_listening();
    {
        // The three bad messages fail in three different ways, so their lines differ and each can
        // be counted as present exactly once. The last request is answered without any line in the
        // output.
        ws_client client;
        EXPECT_EQ(client.request("[1, 2]"), kGeneric);
        EXPECT_EQ(client.request(R"({"action": "START"})"), kGeneric);
        EXPECT_EQ(client.request(R"({"type": "FILE_TRANSFER", "filebuffers": {}})"), kGeneric);
        EXPECT_EQ(client.request(R"({"type": "DEBUG_REQUEST"})"),
                  R"({"status": "no elf file found"})");
    }
    EXPECT_EQ(test_support::handshake_status({.origin = "https://evil.example"}), 403);
    // Waits until the refusal has been printed, so that closing cannot come before the last
    // expected line.
    ASSERT_TRUE(bridge.wait_for_output("evil.example", 5s));
    EXPECT_EQ(bridge.close(), 0);

    const std::string expected_start =
        "Error:  the message is not a JSON object\n"
        "Error:  the message has no type\n"
        "Error:  filebuffers is not a list FILE_TRANSFER\n"
        "Refused a WebSocket connection from origin https://evil.example";
    EXPECT_TRUE(bridge.output().starts_with(expected_start)) << bridge.output();
    const std::vector<std::string> out = lines_of(bridge.output());
    // Three errors and one refusal make four lines; a fifth would mean that something else now
    // prints to standard output.
    EXPECT_EQ(out.size(), 4u) << bridge.output();

    const std::vector<std::string> logged = logged_lines(bridge);
    for (const std::string& line : out) {
        EXPECT_EQ(std::count(logged.begin(), logged.end(), line), 1) << line;
    }
    for (const std::string& line : lines_of(bridge.errors())) {
        EXPECT_EQ(std::count(logged.begin(), logged.end(), line), 1) << line;
    }
    // Together with the counts of one above, equal totals show that the log holds no line that
    // neither stream carried.
    EXPECT_EQ(logged.size(), out.size() + lines_of(bridge.errors()).size());
}

// A log file that cannot be made (a folder stands in its place) costs one line on the error
// stream; the bridge serves as before.
TEST(BridgeProgram, AnUnwritableLogFileLeavesTheBridgeWorking) {
    bridge_process bridge;
    // The folder must stand there before the start, so that the log file's name is already taken
    // when the bridge first writes.
    fs::create_directory(bridge.folder() / "debug-bridge.log");
    bridge.start_and_wait_listening();
    {
        ws_client client;
        EXPECT_EQ(client.request("[1]"), kGeneric);
        EXPECT_EQ(client.request("[2]"), kGeneric);
    }
    // Two errors have to be seen first: by then more than one line has failed to reach the log,
    // and a note for each failure would show up as a second one.
    ASSERT_TRUE(bridge.wait_for_output("Error:  the message is not a JSON object\nError:  ", 5s));
    EXPECT_EQ(bridge.close(), 0);
    const std::string errors = bridge.errors();
    std::size_t notes = 0;
    for (std::size_t at = errors.find("cannot write the log file"); at != std::string::npos;
         at = errors.find("cannot write the log file", at + 1)) {
        ++notes;
    }
    EXPECT_EQ(notes, 1u) << errors;
}

TEST(BridgeProgram, EveryPathAndBothLoopbackAddressesAreServed) {
    bridge_process bridge;
    bridge.start_and_wait_listening();
    ws_client on_path({.target = "/some/editor/path?x=1", .origin = std::nullopt});
    EXPECT_EQ(on_path.request("{}"), kGeneric);
    // The IPv6 part runs if ::1 already answers or if Linux lists IPv6 addresses. The second
    // condition keeps a bridge that fails to listen on ::1 from passing as a machine without IPv6.
    if (test_support::port_open("::1", 8765) || fs::exists("/proc/net/if_inet6")) {
        ws_client v6({.host = "::1", .origin = std::nullopt});
        EXPECT_EQ(v6.request(R"({"type": "X"})"), R"({"status": "Unknown command type"})");
    }
    EXPECT_EQ(bridge.close(), 0);
}

// Allowed origins come from two places here, an environment variable and a file in the program
// folder, and both must count at once.
TEST(BridgeProgram, HandshakesAreCheckedByOrigin) {
    bridge_process bridge({.skip_install = true,
                           .environment = {"DEBUG_BRIDGE_ALLOWED_ORIGINS=https://env.example"}});
    // Written before the start, with a comment line at the top that must not disturb the entry
    // below it.
    test_support::write_file(bridge.folder() / "allowed_origins.txt",
                             "# team editor\nhttps://editor.example\n");
    bridge.start_and_wait_listening();

    struct origin_case {
        std::optional<std::string> origin;
        int status;
    };
    // A missing Origin header is accepted, while the literal "null", which browsers send for
    // opaque origins, is refused. The names that merely begin with localhost or editor.example
    // catch a check that compares only the beginning.
    const origin_case cases[] = {
        {std::nullopt, 101},
        {"http://localhost:8000", 101},
        {"http://127.0.0.1:5500", 101},
        {"https://editor.example", 101},
        {"https://env.example", 101},
        {"https://evil.example", 403},
        {"http://localhost.evil.example", 403},
        {"https://editor.example.evil.example", 403},
        {"null", 403},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test_support::handshake_status({.origin = c.origin}), c.status)
            << c.origin.value_or("(none)");
    }
    EXPECT_TRUE(bridge.wait_for_output("https://evil.example", 5s));
    EXPECT_NE(bridge.output().find("allowed_origins.txt"), std::string::npos);
    EXPECT_EQ(bridge.output().find("https://editor.example\n"), std::string::npos)
        << "accepted origins are not logged as refused";
    EXPECT_EQ(bridge.close(), 0);
}

// Follows one bridge through the first transfer, a request that has to wait, a second transfer to
// the running GDB and the close. The steps build on each other, so their order cannot be changed.
TEST(BridgeProgram, FirstTransferStartsGdbOnceAndHoldsOtherConnectionsMeanwhile) {
    bridge_process bridge;
    test_support::install_host_gdb(bridge.folder());
    bridge.start_and_wait_listening();

    ws_client first;
    ws_client second;
    // Taken before the transfer is sent, so the time measured further down covers the whole wait
    // before GDB starts.
    const auto sent = std::chrono::steady_clock::now();
    first.send(transfer_message("main.elf", "f0VMRg=="));
    // Gives the bridge time to take up the transfer, so that the second connection's message
    // really arrives during it.
    std::this_thread::sleep_for(200ms);
    // The second connection's message waits until the transfer, with its start of GDB, has ended.
    second.send(R"({"type": "DEBUG_REQUEST", "action": "clear"})");
    // The second reply is awaited first, for as long as GDB's start takes. The transfer must have
    // been answered by then, so one second is enough for the first connection.
    const std::string second_reply = second.receive();
    const auto second_done = std::chrono::steady_clock::now();
    EXPECT_EQ(first.receive(1s), R"({"status": "file transferred successfully"})");
    EXPECT_EQ(second_reply, R"({"status": "Breakpoints Cleared", "lineNumber": 1})");
    EXPECT_GE(second_done - sent, 5s) << "GDB starts 5 seconds after the first transfer";
    // "f0VMRg==" decodes to 0x7f and "ELF". The expected literal is split because the "E" would
    // otherwise be read as part of the hex escape.
    EXPECT_EQ(test_support::read_file(bridge.folder() / "debug" / "main.elf"),
              "\x7f"
              "ELF");

    // With main.elf in place, a request without an action no longer gets "no elf file found" but
    // the generic error.
    EXPECT_EQ(first.request(R"({"type": "DEBUG_REQUEST"})"), kGeneric);
    EXPECT_TRUE(bridge.wait_for_output(" DEBUG_REQUEST\n", 5s));
    // A later main.elf is loaded by the running GDB, which cannot read this one: the transfer
    // fails after the file was written, and no second GDB starts.
    EXPECT_EQ(first.request(transfer_message("main.elf", "bmV3")), kGeneric);
    // "bmV3" decodes to "new": the file on disk is replaced although the reply reports a failure.
    EXPECT_EQ(test_support::read_file(bridge.folder() / "debug" / "main.elf"), "new");
    EXPECT_TRUE(bridge.wait_for_output("Loading the new main.elf failed: GDB refused it: ", 5s));

    const std::string out = bridge.output();
    const std::string started = "======= GDB Started =======\n";
    ASSERT_NE(out.find(started), std::string::npos) << out;
    // The second search starts one character behind the first hit, so it finds only another start
    // line.
    EXPECT_EQ(out.find(started, out.find(started) + 1), std::string::npos) << "GDB is started once";

    // Closing ends GDB before the program.
    const auto gdb = test_support::child_pids(bridge.pid());
    // The process id has to be taken while the bridge still runs, since its children can no longer
    // be found through it once it has ended.
    ASSERT_EQ(gdb.size(), 1u);
    EXPECT_EQ(bridge.close(), 0);
    // GDB may take a moment to disappear from the process list, so the check polls for up to five
    // seconds before it fails.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (test_support::process_alive(gdb[0]) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(test_support::process_alive(gdb[0])) << "GDB outlived the bridge";
}

// The transfer holds the bridge for about five seconds before GDB starts, and the close comes half
// a second into that wait. The client's reply is not read, as only the exit status counts here.
TEST(BridgeProgram, ClosingWhileAMessageIsBeingHandledStillEndsWithStatusZero) {
    bridge_process bridge;
    test_support::install_host_gdb(bridge.folder());
    bridge.start_and_wait_listening();
    ws_client client;
    client.send(transfer_message("main.elf", "f0VMRg=="));
    std::this_thread::sleep_for(500ms);  // inside the wait before GDB starts
    EXPECT_EQ(bridge.close(), 0);
}

TEST(BridgeProgram, PortTakenIsReportedWhileTheWindowStaysUp) {
    boost::asio::io_context io;
    // This constructor opens, binds and listens at once, so the port is taken before the bridge
    // starts.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 8765});
    bridge_process bridge;
    // Not start_and_wait_listening, because this bridge never gets to listen; the loop below waits
    // for its error message instead.
    bridge.start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bridge.errors().find("8765") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(bridge.errors().find("cannot listen on port 8765"), std::string::npos)
        << bridge.errors();
    // The failure must leave the program running, and a normal close must still give status 0.
    EXPECT_TRUE(bridge.running());
    EXPECT_EQ(bridge.close(), 0);
}

// Headless, the failed start does not wait for its message box: one line says what failed, where,
// and what to do, and the program ends with the failure status.
TEST(BridgeProgram, MissingPayloadEndsStartUpAndTheNextStartInstalls) {
    // Installation is switched on here, and the fresh program folder has no dependencies.zip yet.
    bridge_process bridge({.skip_install = false, .environment = {}});
    bridge.start();
    EXPECT_EQ(bridge.wait_exit(), 1);
    // Qt may add lines of its own (about XDG_RUNTIME_DIR, say); the bridge's start with its name.
    std::vector<std::string> lines;
    std::istringstream errors(bridge.errors());
    for (std::string line; std::getline(errors, line);) {
        if (line.starts_with("debug-bridge"))
            lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << bridge.errors();
    const std::string expected_start =
        "debug-bridge: cannot install the debugging tools: the "
        "payload archive \"" +
        (bridge.folder() / "dependencies.zip").string() + "\" is missing. Put the dependencies.zip";
    // Only the beginning is compared, up to the advice, so the rest of the sentence can change
    // without breaking the test.
    EXPECT_TRUE(lines[0].starts_with(expected_start)) << lines[0];
    EXPECT_FALSE(fs::exists(bridge.folder() / "dependencies"));
    const std::vector<std::string> logged = logged_lines(bridge);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), lines[0]), 1)
        << "a failed start is in the log file too";

    // The archive goes into the folder of the same bridge_process, so the second start finds what
    // the first one left there. It must install in spite of the earlier failure.
    make_zip(bridge.folder() / "dependencies.zip",
             {{"openocd-esp32/bin/openocd", "ocd"},
              {"xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb", "gdb"}});
    bridge.start_and_wait_listening();
    EXPECT_EQ(test_support::read_file(bridge.folder() / "dependencies/openocd-esp32/bin/openocd"),
              "ocd");
    EXPECT_EQ(test_support::read_file(bridge.folder() /
                                      "dependencies/xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb"),
              "gdb");
    EXPECT_EQ(bridge.close(), 0);
}

TEST(BridgeProgram, DamagedPayloadEndsStartUpBeforeAnyWindow) {
    bridge_process bridge({.skip_install = false, .environment = {}});
    // The text begins with the signature of a zip entry, so looking at the first four bytes alone
    // would take it for an archive.
    test_support::write_file(bridge.folder() / "dependencies.zip", "PK\x03\x04 not really a zip");
    bridge.start();
    EXPECT_NE(bridge.wait_exit(), 0);
    EXPECT_FALSE(test_support::port_open("127.0.0.1", 8765));
    EXPECT_FALSE(bridge.errors().empty());
    EXPECT_FALSE(fs::exists(bridge.folder() / "dependencies"));
}

// The bridge binds 127.0.0.1 first; when ::1 is taken it must not stay half open, taking
// connections on 127.0.0.1 that nobody serves.
TEST(BridgeProgram, ListensOnEveryLoopbackAddressOrOnNone) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io);
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint v6(boost::asio::ip::make_address("::1"), 8765);
    // Each step runs only if those before it succeeded, so ec keeps the first failure and the test
    // is skipped with that reason.
    holder.open(v6.protocol(), ec);
    if (!ec)
        holder.set_option(boost::asio::ip::v6_only(true), ec);
    if (!ec)  // earlier tests may leave the port in TIME_WAIT
        holder.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec)
        holder.bind(v6, ec);
    if (!ec)
        holder.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec)
        GTEST_SKIP() << "no ::1 here: " << ec.message();

    bridge_process bridge;
    bridge.start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bridge.errors().find("cannot listen") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(bridge.errors().find("cannot listen on port 8765 at ::1"), std::string::npos)
        << bridge.errors();
    EXPECT_FALSE(test_support::port_open("127.0.0.1", 8765))
        << "127.0.0.1 still listens although the endpoint failed";
    EXPECT_TRUE(bridge.running()) << "the window stays up, as with a taken port";
    EXPECT_EQ(bridge.close(), 0);
}

#ifndef _WIN32
// An archive whose unpacking takes a while: one member of zeros, small in the archive.
void make_slow_zip(const fs::path& path) {
    // The file lies beside the archive and is removed at the end, so the program folder holds only
    // the archive when the bridge starts.
    const fs::path zeros = path.parent_path() / "zeros.bin";
    {
        std::ofstream out(zeros, std::ios::binary);
        // Seeking to the last byte and writing one zero gives a file of 384 MiB, 402653184 bytes,
        // without writing them all; the gap reads as zeros.
        out.seekp((384 << 20) - 1);
        out.put('\0');
    }
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    ASSERT_GE(zip_file_add(archive, "xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb",
                           zip_source_buffer(archive, "gdb", 3, 0), ZIP_FL_ENC_UTF_8),
              0);
    // libzip opens and reads this file only in zip_close, so it must not be removed earlier. The
    // length of -1 means up to the end of the file.
    ASSERT_GE(zip_file_add(archive, "openocd-esp32/share/zeros.bin",
                           zip_source_file(archive, zeros.c_str(), 0, -1), ZIP_FL_ENC_UTF_8),
              0);
    ASSERT_EQ(zip_close(archive), 0);
    fs::remove(zeros);
}

// Goes by the beginning of the name alone, so it also counts a folder that no installation made,
// such as the "dependencies.partial-keep" of the last test.
std::vector<fs::path> partial_folders(const fs::path& program) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(program)) {
        if (entry.path().filename().string().starts_with("dependencies.partial-"))
            found.push_back(entry.path());
    }
    return found;
}

// Ctrl-C or SIGTERM during the first start's installation: the temporary folder goes, the program
// ends, and the next start installs from scratch.
TEST(BridgeProgram, SignalDuringInstallationRemovesTheTemporaryFolder) {
    // Each signal gets a bridge and a folder of its own, so nothing left by the first round can
    // hide a failure in the second.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        bridge_process bridge({.skip_install = false, .environment = {}});
        make_slow_zip(bridge.folder() / "dependencies.zip");
        bridge.start();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Ends as soon as the folder appears, and also if the bridge exits or time runs out. The
        // short pause lets the signal arrive while the archive is still being unpacked.
        while (partial_folders(bridge.folder()).empty() && bridge.running() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(partial_folders(bridge.folder()).size(), 1u) << "the installation never began";
        ::kill(static_cast<pid_t>(bridge.pid()), signal);
        // The status follows the shells' convention: 128 + 15 = 143 for SIGTERM and 128 + 2 = 130
        // for SIGINT.
        EXPECT_EQ(bridge.wait_exit(), 128 + signal) << bridge.errors();
        EXPECT_NE(bridge.errors().find("interrupted"), std::string::npos) << bridge.errors();
        EXPECT_TRUE(partial_folders(bridge.folder()).empty());
        EXPECT_FALSE(fs::exists(bridge.folder() / "dependencies"));
        EXPECT_FALSE(test_support::port_open("127.0.0.1", 8765));
    }
}

// A start killed outright (SIGKILL cannot be caught) leaves its temporary folder; the next start
// clears it away before it installs, and a folder of another name stays.
TEST(BridgeProgram, NextStartRemovesWhatAKilledInstallationLeft) {
    bridge_process bridge({.skip_install = false, .environment = {}});
    make_slow_zip(bridge.folder() / "dependencies.zip");
    // This name shares the beginning of the temporary folders' names, so a clean-up that went by
    // the beginning alone would delete it too.
    fs::create_directories(bridge.folder() / "dependencies.partial-keep");
    bridge.start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // One matching folder exists from the start, so only a second one shows that the installation
    // has begun.
    while (partial_folders(bridge.folder()).size() < 2 && bridge.running() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(partial_folders(bridge.folder()).size(), 2u);
    ::kill(static_cast<pid_t>(bridge.pid()), SIGKILL);
    bridge.wait_exit();
    // Both folders must still be there, or the next start would have nothing to clear away and the
    // test would prove nothing.
    ASSERT_EQ(partial_folders(bridge.folder()).size(), 2u);

    // Gets a longer limit, since this start unpacks the whole large archive before it listens.
    bridge.start_and_wait_listening(60s);
    // Comparing the whole list checks both halves at once: the killed start's folder and the new
    // start's own are gone, and the one with the other name is kept.
    EXPECT_EQ(partial_folders(bridge.folder()),
              std::vector<fs::path>{bridge.folder() / "dependencies.partial-keep"});
    EXPECT_EQ(test_support::read_file(bridge.folder() /
                                      "dependencies/xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb"),
              "gdb");
    EXPECT_EQ(bridge.close(), 0);
}
#endif

}  // namespace
