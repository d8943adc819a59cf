// The status window driven in-process: its constants and both ways of closing it.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <boost/asio/io_context.hpp>

#include "app.h"
#include "paths.h"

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

    void SetUp() override { exit_status = -1; }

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
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels[0]->text(), "Debugging Server has started");
        auto buttons = w->findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(buttons[0]->text(), "Close");
        EXPECT_LT(labels[0]->geometry().bottom(), buttons[0]->geometry().top());
        w->close();
    });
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

}  // namespace
