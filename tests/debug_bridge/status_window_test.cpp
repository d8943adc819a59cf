// The status window driven in-process: its constants and both ways of closing it.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/app.h"
#include "base/paths.h"
#include "bridge_process.h"
#include "browser_connection/browser_connection.h"
#include "host_gdb.h"
#include "messages.h"
#include "window/failure_line.h"
#include "window/status_report.h"
#include "window/status_window.h"
#include "ws_client.h"

namespace {

struct position_case {
    QSize screen;
    QPoint expected;
};

class WindowPosition : public testing::TestWithParam<position_case> {};

TEST_P(WindowPosition, CentredAndTruncated) {
    EXPECT_EQ(bridge::status_window_position(GetParam().screen), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowPosition,
                         testing::Values(position_case{{1920, 1080}, {870, 490}},
                                         position_case{{1365, 768}, {592, 334}},
                                         position_case{{181, 101}, {0, 0}}));

int exit_status = -1;

class StatusWindow : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "status_window_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        bridge::set_exit_function([](int status) {
            exit_status = status;
            QCoreApplication::exit(0);
        });
    }

    // The application must go before static destruction begins, windows deleted first.
    static void TearDownTestSuite() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete app_;
        app_ = nullptr;
    }

    static inline QApplication* app_ = nullptr;

    void SetUp() override {
        exit_status = -1;
        bridge::bridge_status().clear();
    }

    // Lets queued reports arrive until `done` holds, for at most `limit`.
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::seconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    // Handles one message on a thread of its own, as the server thread does.
    static void handle_elsewhere(const std::string& message) {
        std::thread([message] { bridge::handle_message(message, false); }).join();
    }

    static QWidget* window() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->windowTitle() == "Velk Debugger" && w->isVisible())
                return w;
        }
        return nullptr;
    }

    // Runs the window until `action` closes it (or a safety timer does).
    void run_window(std::function<void(QWidget*)> action) {
        boost::asio::io_context loop;
        QTimer::singleShot(0, [&] {
            QWidget* w = window();
            ASSERT_NE(w, nullptr);
            action(w);
        });
        QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
        bridge::run_status_window(loop);
        EXPECT_TRUE(loop.stopped()) << "closing must stop the server loop";
    }
};

TEST_F(StatusWindow, ShowsItsTextAndSize) {
    run_window([](QWidget* w) {
        EXPECT_EQ(w->size(), QSize(180, 100));
        auto labels = w->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 2);
        EXPECT_EQ(labels[0]->text(), "Debugging Server has started");
        EXPECT_FALSE(labels[1]->isVisible()) << "no failure to show";
        auto buttons = w->findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(buttons[0]->text(), "Close");
        EXPECT_LT(labels[0]->geometry().bottom(), buttons[0]->geometry().top());
        w->close();
    });
}

// A failed request shows under the window's text, elided to two lines with the whole text as its
// tooltip, until a later request succeeds; the window keeps its size, text and button.
TEST_F(StatusWindow, AFailedRequestShowsUnderTheTextUntilALaterOneSucceeds) {
    QTemporaryDir program;  // the transfer makes its debug folder there
    ASSERT_TRUE(program.isValid());
    bridge::set_program_folder(program.path().toStdString());
    bridge::report_outcomes_to_window();
    run_window([](QWidget* w) {
        auto* failure = w->findChild<bridge::failure_line*>();
        ASSERT_NE(failure, nullptr);
        auto* button = w->findChild<QPushButton*>();
        const QRect button_before = button->geometry();

        const std::string long_name(200, 'n');
        handle_elsewhere(R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": "a/)" +
                         long_name + R"(", "encoded_content": ""}]})");
        ASSERT_TRUE(wait_until([&] { return failure->isVisible(); }));
        const QString text = failure->text();
        EXPECT_TRUE(text.startsWith("Error:  the filename \"a/nnn")) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromStdString(long_name))) << "the whole text is kept";
        EXPECT_EQ(failure->toolTip(), text);
        const QStringList shown = failure->shown_lines();
        ASSERT_EQ(shown.size(), 2);
        EXPECT_TRUE(shown[1].endsWith(QChar(0x2026))) << shown[1].toStdString();
        EXPECT_LE(failure->geometry().right(), w->width());

        EXPECT_EQ(w->size(), QSize(180, 100));
        EXPECT_EQ(w->findChildren<QLabel*>()[0]->text(), "Debugging Server has started");
        EXPECT_EQ(button->text(), "Close");
        EXPECT_TRUE(button->isVisible());
        EXPECT_LE(failure->geometry().bottom(), button->geometry().top());
        EXPECT_LE(button->geometry().bottom(), w->height()) << "the button stays whole";
        EXPECT_LE(std::abs(button->geometry().top() - button_before.top()), 4)
            << "the failure takes the room below the label, not the button's";

        handle_elsewhere(R"({"type": "DEBUG_REQUEST", "action": "START"})");
        ASSERT_TRUE(wait_until([&] { return !failure->isVisible(); }));
        EXPECT_TRUE(failure->toolTip().isEmpty());
        w->close();
    });
    bridge::set_program_folder({});
}

TEST_F(StatusWindow, CloseButtonEndsTheProgramWithStatusZero) {
    run_window([](QWidget* w) { QTest::mouseClick(w->findChild<QPushButton*>(), Qt::LeftButton); });
    EXPECT_EQ(exit_status, 0);
}

TEST_F(StatusWindow, TitleBarCloseBoxDoesTheSame) {
    run_window([](QWidget* w) { w->close(); });
    EXPECT_EQ(exit_status, 0);
}

// A start that fails before the window opens shows the person at the screen a box with the text
// of its error line, titled with the program's name, and ends with the failure status once the
// box is dismissed. (The shipped program skips the box on the offscreen platform, where nobody
// could dismiss it; here the real box is put back in place to be read and dismissed.)
TEST_F(StatusWindow, FailedStartShowsABoxAndEndsWhenItIsDismissed) {
    QTemporaryDir program;  // holds no dependencies.zip
    ASSERT_TRUE(program.isValid());
    bridge::set_program_folder(program.path().toStdString());
    bridge::set_failure_box(bridge::show_failure_box);

    QString title;
    QString text;
    bool box_seen = false;
    QTimer dismiss;
    QObject::connect(&dismiss, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || box_seen)
            return;
        box_seen = true;
        title = box->windowTitle();
        text = box->text();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    dismiss.start(20);
    QTimer::singleShot(10000, [] {
        if (QWidget* stuck = QApplication::activeModalWidget())
            stuck->close();
    });

    testing::internal::CaptureStderr();
    const int status = bridge::start_bridge();
    const std::string errors = testing::internal::GetCapturedStderr();
    bridge::set_program_folder({});

    ASSERT_TRUE(box_seen) << "no message box appeared";
    EXPECT_EQ(status, bridge::START_FAILURE_STATUS);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(title, "debug-bridge");
    // The offscreen platform may add notes of its own after the bridge's line.
    EXPECT_EQ(errors.substr(0, errors.find('\n')), "debug-bridge: " + text.toStdString());
    EXPECT_TRUE(text.startsWith("cannot install the debugging tools: the payload archive"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("dependencies.zip")) << text.toStdString();
    EXPECT_EQ(exit_status, -1) << "no window was opened and closed";
}

// The lines as the failure line lays them out in a width that holds about "four words here".
TEST_F(StatusWindow, FailureTextIsWrappedIntoAtMostTwoLines) {
    const QFont font = QApplication::font();
    const int width = QFontMetrics(font).horizontalAdvance("four words here!");
    EXPECT_EQ(bridge::elided_lines("short", font, width, 2), QStringList{"short"});
    EXPECT_EQ(bridge::elided_lines("", font, width, 2), QStringList{});
    EXPECT_EQ(bridge::elided_lines("one two\nthree", font, width, 2), QStringList{"one two three"})
        << "line breaks of the text are blanks";
    const QStringList two =
        bridge::elided_lines("aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll", font, width, 2);
    ASSERT_EQ(two.size(), 2);
    EXPECT_TRUE(two[0].startsWith("aaa bbb"));
    EXPECT_TRUE(two[1].endsWith(QChar(0x2026))) << two[1].toStdString();
}

// Port 8765 taken: the window says that the server could not start and who holds the port, where
// it used to say that the server had started; closing it works as before. A busy bridge holds a
// request that waits on a GDB answering nothing for longer than the probe may take.
struct holder_case {
    const char* name;
    bool second_bridge;
    bool busy;
    const char* says;
};

// Sends the other bridge a transfer and waits until its GDB has started and keeps it waiting.
std::unique_ptr<test_support::ws_client> keep_busy(const std::filesystem::path& gdb_started) {
    auto client = std::make_unique<test_support::ws_client>();
    client->send(test_support::transfer_message("main.elf", "f0VMRg=="));
    // The bridge waits five seconds before it starts GDB.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!std::filesystem::exists(gdb_started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return client;
}

class PortTaken : public StatusWindow, public testing::WithParamInterface<holder_case> {};

TEST_P(PortTaken, TheWindowSaysTheServerCouldNotStartAndWhy) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(io);
    std::unique_ptr<test_support::ws_client>
        busy_client;  // destroyed after the bridge it keeps busy
    std::unique_ptr<test_support::bridge_process> other_bridge;
    if (GetParam().second_bridge) {
        other_bridge = std::make_unique<test_support::bridge_process>();
        const std::filesystem::path gdb_started = other_bridge->folder() / "gdb-started";
        if (GetParam().busy)
            test_support::install_silent_gdb(other_bridge->folder(), gdb_started, 10);
        other_bridge->start_and_wait_listening();
        if (GetParam().busy) {
            busy_client = keep_busy(gdb_started);
            ASSERT_TRUE(std::filesystem::exists(gdb_started))
                << "the other bridge's GDB did not start";
        }
    } else {
        // Takes connections into its queue and never answers them.
        listener = boost::asio::ip::tcp::acceptor(
            io, {boost::asio::ip::make_address("127.0.0.1"), bridge::WS_PORT});
    }
    QTemporaryDir program;
    ASSERT_TRUE(program.isValid());
    ASSERT_TRUE(QDir(program.path()).mkdir("dependencies"));
    bridge::set_program_folder(program.path().toStdString());

    // Looks at the window from the running event loop until it tells who holds the port (the
    // server thread may take a while to get to the port: resolving "localhost", say), then closes
    // it. A wait nested inside a queued call would hold back the reports queued after it.
    QString label_text;
    QString failure_text;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        QWidget* w = window();
        auto* failure = w != nullptr ? w->findChild<bridge::failure_line*>() : nullptr;
        if (failure == nullptr || !failure->text().contains(GetParam().says))
            return;
        look.stop();
        label_text = w->findChildren<QLabel*>()[0]->text();
        failure_text = failure->text();
        EXPECT_EQ(failure->toolTip(), failure_text);
        EXPECT_EQ(w->size(), QSize(180, 100));
        QTest::mouseClick(w->findChild<QPushButton*>(), Qt::LeftButton);
    });
    look.start(20);
    QTimer::singleShot(30000, [] { QCoreApplication::exit(1); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(bridge::start_bridge(), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    bridge::set_program_folder({});

    EXPECT_EQ(label_text.toStdString(), "Debugging Server not started");
    EXPECT_TRUE(failure_text.startsWith("Could not start: port 8765 is in use by another "))
        << failure_text.toStdString();
    EXPECT_TRUE(failure_text.contains(GetParam().says)) << failure_text.toStdString();
    EXPECT_NE(errors.find("cannot listen on port 8765"), std::string::npos) << errors;
    EXPECT_EQ(exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PortTaken,
    testing::Values(holder_case{"plain_listener", false, false, "in use by another program"},
                    holder_case{"second_bridge", true, false, "in use by another debug bridge"},
                    holder_case{"busy_second_bridge", true, true,
                                "in use by another debug bridge"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
