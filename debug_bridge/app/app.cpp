#include "app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <boost/asio/executor_work_guard.hpp>

#include "base/path_text.h"
#include "base/paths.h"
#include "browser_connection/browser_connection.h"
#include "browser_connection/debugger_slot.h"
#include "browser_connection/port_holder.h"
#include "browser_connection/replacement_file.h"
#include "browser_connection/ws_server.h"
#include "console_output.h"
#include "debugger_connection/debugger_connection.h"
#include "debugger_connection/gdb_arguments.h"
#include "debugger_connection/gdb_text.h"
#include "debugger_connection/host_commands.h"
#include "install/payload.h"
#include "logs/output_log.h"
#include "window/status_report.h"
#include "window/status_window.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace bridge {

namespace {

// Long enough for a bridge to answer the port probe, short enough that the window soon says who
// holds the port; a holder that never answers is no bridge.
constexpr std::chrono::milliseconds PORT_PROBE_LIMIT{2000};

boost::asio::io_context* server_loop = nullptr;
QPointer<QWidget> status_window;

[[noreturn]] void leave_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    restore_standard_output();
    // The handling thread may be inside a GDB exchange; nothing of it must run its destructors.
    std::_Exit(status);
}

exit_function exit_program = [](int status) { leave_now(status); };

// Nobody can see or dismiss a box on these platforms (headless runs, tests): the error stream
// is all there is, and the program must not wait for a click that never comes.
bool screen_is_visible() {
    const QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

failure_box show_failure = [](const QString& title, const QString& text) {
    if (screen_is_visible())
        show_failure_box(title, text);
};

// The window says why the server could not start. For a port in use that comes in two steps:
// at once, then who holds it, which the probe may take its time to find out.
void report_server_failure(const std::exception& failure) {
    if (dynamic_cast<const endpoint_in_use*>(&failure) == nullptr) {
        bridge_status().post_server_failed(QStringLiteral("Could not start: ") +
                                           QString::fromStdString(failure.what()));
        return;
    }
    bridge_status().post_server_failed(
        QStringLiteral("Could not start: port %1 is in use.").arg(WS_PORT));
    const port_holder holder = identify_port_holder(WS_PORT, PORT_PROBE_LIMIT);
    bridge_status().post_server_failed(QString::fromStdString(port_in_use_text(WS_PORT, holder)));
}

#ifndef _WIN32
// Ctrl-C and SIGTERM close the bridge the way the window does, so a terminal user never leaves
// a GDB behind. They are routed from the very start: during the installation they stop it, so no
// half-unpacked temporary folder stays behind. The handler only records the signal and writes a
// byte; the main thread does the rest.
int signal_pipe[2] = {-1, -1};
volatile std::sig_atomic_t signal_received = 0;

void on_signal(int number) {
    signal_received = number;
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(signal_pipe[1], &byte, 1);
}

void route_signals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool installation_stop_requested() {
    return signal_received != 0;
}

// Once the window runs, a routed signal closes it.
void close_on_signal(QObject* parent) {
    if (signal_pipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char byte;
        [[maybe_unused]] auto ignored = ::read(signal_pipe[0], &byte, 1);
        on_closing();
    });
}
#endif

}  // namespace

void set_exit_function(exit_function fn) {
    exit_program = fn;
}

void set_failure_box(failure_box fn) {
    show_failure = fn;
}

void show_failure_box(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
    box.exec();
}

int report_start_failure(const std::string& text) {
    std::cerr << "debug-bridge: " << text << std::endl;
    show_failure(QStringLiteral("debug-bridge"), QString::fromStdString(text));
    return START_FAILURE_STATUS;
}

void start_server_loop(boost::asio::io_context& loop) {
    try {
        // The server carries the messages; the dispatch answers them.
        start_ws_server(loop, command_handler());
    } catch (const std::exception& e) {
        std::cerr << "debug-bridge: the WebSocket server stopped: " << e.what() << std::endl;
        report_server_failure(e);
        return;
    }
    // Only now, with the port held: a second bridge that cannot listen must not touch the uploads
    // of the one that runs; and before any message is read, so that no upload of this run is hit.
    remove_upload_leftovers();
    auto keep_running = boost::asio::make_work_guard(loop);
    // A failure that escapes one connection's handler (memory exhausted, say) ends that
    // connection, not the server: the loop is simply run again.
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            std::cerr << "debug-bridge: a connection failed: " << e.what() << std::endl;
        }
    }
}

void remove_upload_leftovers() {
    const std::filesystem::path folder = debug_folder();
    if (const std::size_t removed = remove_leftover_uploads(folder)) {
        std::cout << "Removed " << removed
                  << " unfinished upload file(s) that an earlier run left in "
                  << path_to_utf8(folder) << std::endl;
    }
}

void run_status_window(boost::asio::io_context& loop) {
    server_loop = &loop;
    QWidget* window = build_status_window(on_closing);
    status_window = window;
#ifndef _WIN32
    close_on_signal(window);
#endif
    window->show();
    QApplication::exec();
}

// Beyond GDB's own end: the time the handling thread takes to leave the exchange under way.
constexpr std::chrono::milliseconds CLOSE_GRACE{1000};

void on_closing() {
    if (debug_interface* dbg = dbg_instance.load()) {
        // GDB leaves the target running before it ends, as a debugger does when it closes; the
        // handling thread owns GDB, so it does that, and whatever is left is killed here.
        dbg->request_close();
        run_on_handling_thread([dbg] { dbg->end_properly(); }, GDB_END_LIMIT + CLOSE_GRACE);
        try {
            dbg->kill_processes();
        } catch (const std::exception& e) {
            std::cerr << "debug-bridge: could not end GDB: " << e.what()
                      << ". The bridge keeps running; close the window again to retry."
                      << std::endl;
            return;
        }
    }
    if (server_loop != nullptr)
        server_loop->stop();
    if (status_window) {
        // deleteLater: this may run inside a signal of the window's own button.
        status_window->hide();
        status_window->deleteLater();
    }
    exit_program(0);
}

int start_bridge() {
#ifndef _WIN32
    route_signals();
    const install_stop_check stop_check = installation_stop_requested;
#else
    const install_stop_check stop_check = nullptr;
#endif
    try {
        download_dependencies(dependencies_folder(), stop_check);
    } catch (const installation_interrupted& e) {
        std::cerr << "debug-bridge: " << e.what() << std::endl;
#ifndef _WIN32
        return 128 + static_cast<int>(signal_received);
#else
        return START_FAILURE_STATUS;
#endif
    } catch (const std::exception& e) {
        return report_start_failure(std::string("cannot install the debugging tools: ") + e.what());
    }
    report_outcomes_to_window();
    tell_if_gdb_cannot_work_here();
    tell_if_host_commands_allowed();
    // Lives until the process ends; the server thread is never joined.
    auto* loop = new boost::asio::io_context(1);
    std::thread(start_server_loop, std::ref(*loop)).detach();
    run_status_window(*loop);
    return 0;
}

// A GDB for Windows reads paths in the ANSI code page: from a folder that it cannot name it fails
// on the first upload with nothing but the generic reply. Said at start instead, where the user
// sees it, with what to do.
void tell_if_gdb_cannot_work_here() {
    const auto problem =
        folder_problem_for_gdb(path_to_utf8(program_folder()), gdb_text::gdb_code_page());
    if (!problem)
        return;
    std::cerr << "debug-bridge: " << *problem << std::endl;
    bridge_status().post_request_failed(QString::fromStdString(*problem));
}

// The user turned the command gate off: said where it is seen, each start.
void tell_if_host_commands_allowed() {
    if (!host_commands_allowed())
        return;
    const std::string warning = host_commands_warning();
    std::cout << warning << std::endl;
    bridge_status().post_request_failed(QString::fromStdString(warning));
}

void report_outcomes_to_window() {
    status_report& report = bridge_status();
    set_outcome_listener([&report](const std::optional<std::string>& failure) {
        if (failure)
            report.post_request_failed(QString::fromStdString(*failure));
        else
            report.post_request_succeeded();
    });
}

int run_bridge(int argc, char* argv[]) {
    prepare_standard_output();
    // Before anything else, so that the toolkit's start-up warnings and a failed start are in
    // the log too.
    start_output_log(program_folder() / LOG_FILE_NAME);
    route_qt_messages();
    QApplication app(argc, argv);
    return start_bridge();
}

}  // namespace bridge
