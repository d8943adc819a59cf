#include "app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <boost/asio/executor_work_guard.hpp>

#include "browser_connection.h"
#include "console_output.h"
#include "debugger_connection.h"
#include "paths.h"
#include "payload.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace bridge {

namespace {

constexpr int kWindowWidth = 180;
constexpr int kWindowHeight = 100;

boost::asio::io_context* server_loop = nullptr;
QPointer<QWidget> status_window;

[[noreturn]] void leave_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    restore_standard_output();
    // The server thread may be inside a GDB exchange; nothing of it must run its destructors.
    std::_Exit(status);
}

exit_function exit_program = [](int status) { leave_now(status); };

// The window manager's close box runs the same handler as the "Close" button.
class status_widget : public QWidget {
  protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        on_closing();
    }
};

#ifndef _WIN32
// Ctrl-C and SIGTERM close the bridge the way the window does, so a terminal user never leaves
// a GDB behind. The signal handler only writes a byte; the window thread does the rest.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(signal_pipe[1], &byte, 1);
}

void route_signals_to_close_handler(QObject* parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char byte;
        [[maybe_unused]] auto ignored = ::read(signal_pipe[0], &byte, 1);
        on_closing();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
#endif

}  // namespace

void set_exit_function(exit_function fn) {
    exit_program = fn;
}

QPoint status_window_position(QSize screen) {
    const double x = screen.width() / 2.0 - kWindowWidth / 2.0;
    const double y = screen.height() / 2.0 - kWindowHeight / 2.0;
    return {static_cast<int>(x), static_cast<int>(y)};
}

void start_server_loop(boost::asio::io_context& loop) {
    try {
        start_ws_server(loop);
    } catch (const std::exception& e) {
        std::cerr << "debug-bridge: the WebSocket server stopped: " << e.what() << std::endl;
        return;
    }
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

void run_status_window(boost::asio::io_context& loop) {
    server_loop = &loop;
    auto* window = new status_widget;
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    const QSize screen = QGuiApplication::primaryScreen() != nullptr
                             ? QGuiApplication::primaryScreen()->size()
                             : QSize(kWindowWidth, kWindowHeight);
    const QPoint position = status_window_position(screen);
    window->setWindowTitle("Velk Debugger");
    window->setGeometry(position.x(), position.y(), kWindowWidth, kWindowHeight);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window keeps its fixed size even where the label's font asks for a pixel more.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->setSpacing(0);
    auto* label = new QLabel("Debugging Server has started", window);
    layout->addSpacing(20);
    layout->addWidget(label, 0, Qt::AlignHCenter | Qt::AlignTop);
    layout->addSpacing(20);
    auto* button = new QPushButton("Close", window);
    layout->addSpacing(10);
    layout->addWidget(button, 0, Qt::AlignHCenter | Qt::AlignTop);
    layout->addSpacing(10);
    layout->addStretch(1);
    QObject::connect(button, &QPushButton::clicked, [] { on_closing(); });

    status_window = window;
#ifndef _WIN32
    route_signals_to_close_handler(window);
#endif
    window->show();
    QApplication::exec();
}

void on_closing() {
    if (debug_interface* dbg = dbg_instance.load()) {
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

int run_bridge(int argc, char* argv[]) {
    QApplication app(argc, argv);
    prepare_standard_output();
    try {
        download_dependencies(dependencies_folder());
    } catch (const std::exception& e) {
        std::cerr << "debug-bridge: cannot install the debugging tools: " << e.what() << std::endl;
        return 1;
    }
    // Lives until the process ends; the server thread is never joined.
    auto* loop = new boost::asio::io_context(1);
    std::thread(start_server_loop, std::ref(*loop)).detach();
    run_status_window(*loop);
    return 0;
}

}  // namespace bridge
