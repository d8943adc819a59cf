// Start-up, the main window and the handling of failed actions.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <algorithm>

#include "app/app.h"
#include "utility_test_support.h"
#include "utils/state.h"
#include "utils/working_folders.h"

namespace {

const QStringList CAPTIONS{
    "Erase Flash",       "Enable Flash Encryption", "Disable Flash Encryption",
    "Generate Key Pair", "Sign Binary File",        "Flash to Device"};

class MainWindow : public main_window_test {
  protected:
    // findChildren follows the object tree, not the screen, so the buttons are sorted by y. The
    // layout is activated first because y means nothing until it has run.
    QList<QPushButton*> buttons_top_to_bottom() const {
        main_window->layout()->activate();
        QList<QPushButton*> buttons = main_window->findChildren<QPushButton*>();
        std::sort(buttons.begin(), buttons.end(),
                  [](QPushButton* a, QPushButton* b) { return a->y() < b->y(); });
        return buttons;
    }
};

TEST_F(MainWindow, HasItsTitleSizeAndAnEmptyPortLabelAtTheTop) {
    EXPECT_EQ(main_window->windowTitle(), QStringLiteral("Flashing Utility"));
    EXPECT_EQ(main_window->size(), QSize(260, 320));

    main_window->layout()->activate();
    // The status line of a chip tool run is hidden while none runs.
    QList<QLabel*> labels;
    for (QLabel* label : main_window->findChildren<QLabel*>()) {
        // isVisibleTo asks whether the label would show whenever the window does, so the result
        // does not depend on the window being on screen.
        if (label->isVisibleTo(main_window.get())) {
            labels << label;
        }
    }
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("PORT: "));
    EXPECT_EQ(labels[0]->y(), 0);
    // Half of 260 is 130; the tolerance covers the rounding of a centre between two pixels.
    EXPECT_NEAR(labels[0]->geometry().center().x(), 130, 1);
    EXPECT_EQ(state_widget(KEY_ROOT), main_window.get());
    EXPECT_EQ(state_widget(KEY_PORT_LABEL), labels[0]);
}

TEST_F(MainWindow, StacksTheSixButtonsInOrderWithTheirLook) {
    const QList<QPushButton*> buttons = buttons_top_to_bottom();
    QStringList captions;
    for (const QPushButton* button : buttons) {
        captions << button->text();
    }
    ASSERT_EQ(captions, CAPTIONS);

    // grab() renders the window into an image, so the colours below are those really painted, not
    // those a style sheet asks for.
    const QImage image = main_window->grab().toImage();
    // Start of the chain of gaps: each button is measured from the bottom of whatever stands above
    // it.
    int previous_bottom = state_widget(KEY_PORT_LABEL)->geometry().bottom();
    for (QPushButton* button : buttons) {
        SCOPED_TRACE(button->text().toStdString());
        const QRect area = button->geometry();
        // 20 pixels left and right, stretched in between; 10 above and below each button.
        EXPECT_EQ(area.left(), 20);
        EXPECT_EQ(area.width(), 260 - 40);
        // The first button has just its own 10 pixels above it; between two buttons the 10 below
        // one and the 10 above the next add up to 20.
        const int expected_gap = button == buttons.first() ? 10 : 20;
        // bottom() is the last row inside, hence the 1: a bottom of 29 and a top of 40 leave rows
        // 30 to 39, a gap of 10.
        EXPECT_EQ(area.top() - previous_bottom - 1, expected_gap);
        previous_bottom = area.bottom();

        // QFont returns the family that was asked for, so this holds even where another font
        // stands in for Arial.
        EXPECT_EQ(button->font().family(), QStringLiteral("Arial"));
        EXPECT_EQ(button->font().pointSize(), 10);
        EXPECT_TRUE(button->font().bold());

        // Sampled three pixels in from the left edge at mid-height, to stay off the button's
        // border.
        EXPECT_EQ(QColor(image.pixel(area.left() + 3, area.center().y())), QColor("#3498db"));
        // The caption is the only thing drawn in (near) white on the blue button.
        bool white_text = false;
        for (int y = area.top(); y <= area.bottom() && !white_text; ++y) {
            for (int x = area.left(); x <= area.right() && !white_text; ++x) {
                const QColor pixel(image.pixel(x, y));
                // The threshold of 0xf0 accepts strokes that smoothing has left slightly short of
                // full white. Both loops stop at the first such pixel.
                white_text = pixel.red() >= 0xf0 && pixel.green() >= 0xf0 && pixel.blue() >= 0xf0;
            }
        }
        EXPECT_TRUE(white_text) << "no pixel of the caption in white";
        // The window's own background shows in the margin.
        EXPECT_EQ(QColor(image.pixel(area.left() - 10, area.center().y())), QColor("#ffffff"));
    }
}

struct button_evidence {
    const char* caption;
    const char* tool;        // first tool run, or null when the action opens the file picker
    const char* first_word;  // an argument of that run
};

TEST_F(MainWindow, AfterAFailedActionEveryButtonStillWorks) {
    // A recorded port keeps the actions from stopping at the port selection.
    set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
    write_tool(QStringLiteral("esptool"), exit_with(2));
    click(QStringLiteral("Erase Flash"));

    // A tool's failure is reported on the error stream, naming the action and the exit status, and
    // not in a message box.
    EXPECT_TRUE(fake.messages.empty());
    EXPECT_NE(err->text().find("Erase Flash"), std::string::npos) << err->text();
    EXPECT_NE(err->text().find("exit status 2"), std::string::npos) << err->text();
    EXPECT_TRUE(main_window->isVisible());

    write_tool(QStringLiteral("esptool"), exit_with(0));
    write_tool(QStringLiteral("espsecure"), exit_with(0));
    // Both encryption actions begin by asking espefuse for a summary, so this tool needs a
    // readable answer and not just an exit status.
    write_espefuse(fixture_path(QStringLiteral("espefuse-summary-esp32-blank.txt")));
    const std::vector<button_evidence> evidence{
        {"Erase Flash", "esptool", "erase_flash"},
        {"Enable Flash Encryption", "espefuse", "summary"},
        {"Disable Flash Encryption", "espefuse", "summary"},
        {"Generate Key Pair", "espsecure", "generate_signing_key"},
        {"Sign Binary File", nullptr, nullptr},
        {"Flash to Device", nullptr, nullptr},
    };
    for (const button_evidence& row : evidence) {
        SCOPED_TRACE(row.caption);
        // Counts taken before the click separate this row's runs and picks from those of earlier
        // rows.
        const size_t calls_before = tools->calls().size();
        const size_t picks_before = fake.pick_requests.size();
        click(QString::fromUtf8(row.caption));
        if (row.tool == nullptr) {
            // Exactly one more request: the action reached the file picker, and there is no tool
            // run to look at.
            EXPECT_EQ(fake.pick_requests.size(), picks_before + 1);
            continue;
        }
        const auto lines = tools->command_lines();
        // Fatal, because the next lines read the entry at calls_before, which exists only if the
        // click started a run.
        ASSERT_GT(lines.size(), calls_before);
        // With three calls before the click, index 3 is the first new one. Later runs of the same
        // action are not examined.
        EXPECT_EQ(lines[calls_before].front(), QString::fromUtf8(row.tool));
        EXPECT_TRUE(lines[calls_before].contains(QString::fromUtf8(row.first_word)))
            << lines[calls_before].join(' ').toStdString();
    }
}

class StartUp : public utility_environment {
  protected:
    // The working folders are created beside bin, not in it: for X/bin they are X/dependencies and
    // X/data. Nothing under "fresh" exists at first, so missing parents have to be created too.
    QString fresh_program_folder() const {
        return temporary->filePath(QStringLiteral("fresh/nested/X/bin"));
    }
    QString fresh_base() const { return temporary->filePath(QStringLiteral("fresh/nested/X")); }
};

TEST_F(StartUp, CreatesMissingFoldersAndLeavesExistingOnesAlone) {
    const working_folders created = init_working_folders(fresh_program_folder());
    EXPECT_EQ(created.dependency_folder,
              QDir::toNativeSeparators(fresh_base() + QStringLiteral("/dependencies")));
    EXPECT_EQ(created.data_folder,
              QDir::toNativeSeparators(fresh_base() + QStringLiteral("/data")));
    // Fatal, since the files below are put into these folders.
    ASSERT_TRUE(QFileInfo(created.dependency_folder).isDir());
    ASSERT_TRUE(QFileInfo(created.data_folder).isDir());

    const QString tool = temporary_file(QStringLiteral("fresh/nested/X/dependencies/esptool"),
                                        QStringLiteral("kept"));
    const QString key = temporary_file(
        QStringLiteral("fresh/nested/X/data/secure_boot_signing_key.pem"), QStringLiteral("key"));
    // The second start finds both folders filled. Emptying or recreating them would lose a tool or
    // a signing key, which the loop below would notice as a file that is missing or empty.
    init_working_folders(fresh_program_folder());
    for (const QString& path : {tool, key}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_FALSE(file.readAll().isEmpty());
    }
}

// The parameter is the name of the folder whose place is taken by a file.
class StartUpBlocked : public StartUp, public ::testing::WithParamInterface<const char*> {};

TEST_P(StartUpBlocked, EndsWithAnErrorBeforeAnyWindowWhenAFileStandsInTheWay) {
    const QString folder = QString::fromUtf8(GetParam());
    // A plain file of that name makes creating the folder impossible whatever the user's rights,
    // so this also works when the tests run as root.
    temporary_file(QStringLiteral("fresh/nested/X/") + folder, QStringLiteral("in the way"));

    // Called in this process, which lets the next line see whether a window was left behind.
    EXPECT_EQ(utility_main(fresh_program_folder()), 1);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
    const std::string report = err->text();
    EXPECT_NE(report.find("Cannot create the " + folder.toStdString() + " folder"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(QDir::toNativeSeparators(fresh_base() + '/' + folder).toStdString()),
              std::string::npos)
        << report;
}

INSTANTIATE_TEST_SUITE_P(Folders, StartUpBlocked, ::testing::Values("dependencies", "data"));

TEST_F(StartUp, TheProgramExitsWithAnErrorStatusWhenItCannotCreateItsFolders) {
    const QString base = temporary->filePath(QStringLiteral("installed"));
    // QFile::copy does not create the target's folder. It does carry over the permissions, so the
    // copy can be run.
    QDir().mkpath(base + QStringLiteral("/bin"));
    const QString program = base + QStringLiteral("/bin/flashing-utility");
    // The program takes its base from where it is installed, so a copy under "installed" meets the
    // blocked data folder there.
    ASSERT_TRUE(QFile::copy(QStringLiteral(UTILITY_BINARY), program));
    temporary_file(QStringLiteral("installed/data"), QStringLiteral("in the way"));

    QProcess process;
    process.start(program, {});
    // A program that opened its window instead of giving up would not end by itself and would fail
    // here after a minute.
    ASSERT_TRUE(process.waitForFinished(60000));
    // A crash can also give a non-zero code, so the kind of exit is checked first.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(process.exitCode(), 0);
    EXPECT_TRUE(process.readAllStandardError().contains("Cannot create the data folder"));
    // The dependencies folder is made before the data folder, and stays when the second one fails.
    EXPECT_TRUE(QFileInfo(base + QStringLiteral("/dependencies")).isDir());
}

TEST_F(StartUp, RunsUntilTheMainWindowAndEveryPortSelectionWindowAreClosed) {
    bool selection_outlived_main_window = false;
    // This step runs while the program waits in the selection window, so closing the main window
    // here leaves the selection as the last one open.
    fake.steps.push_back([&](QWidget* selection) {
        state_widget(KEY_ROOT)->close();
        // The next event: the program must still be running with the selection window open.
        QTimer::singleShot(0, selection, [&, selection] {
            selection_outlived_main_window = selection->isVisible();
            selection->close();
        });
    });
    // Queued before the program starts; it fires once an event loop runs, when the main window is
    // registered and its button can be clicked.
    QTimer::singleShot(0, [] {
        for (QPushButton* button : state_widget(KEY_ROOT)->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Erase Flash")) {
                button->click();
            }
        }
    });

    EXPECT_EQ(utility_main(fresh_program_folder()), 0);
    EXPECT_TRUE(selection_outlived_main_window);
    EXPECT_EQ(fake.waited_for, std::vector<QString>{QStringLiteral("Select COM port")});
    // The selection was closed without a choice, so the action must end without running a tool.
    EXPECT_TRUE(tools->calls().empty());
}

TEST_F(StartUp, EndsAfterSelectWhenTheMainWindowWasClosedFirst) {
    // The real message box and waits, in the real event loop.
    set_dialogs(nullptr);
    QStringList boxes;
    // Read while the box is shown: the table ends with its main window, when the program ends.
    std::optional<QString> recorded_port;
    // The message box blocks in an event loop of its own, but timers still fire there, so polling
    // can find and accept it.
    QTimer dismisser;
    QObject::connect(&dismisser, &QTimer::timeout, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(window);
            // An accepted box may remain among the top-level widgets for a while; skipping hidden
            // ones keeps it from being counted twice.
            if (box != nullptr && box->isVisible()) {
                boxes << box->text();
                recorded_port = state_text(KEY_COM_PORT);
                box->accept();
            }
        }
    });
    dismisser.start(10);
    bool hung = false;
    // Bounds the test at 20 seconds. The forced exit also returns 0, so the flag is what tells it
    // from a normal end.
    QTimer::singleShot(20000, [&] {
        hung = true;
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(0, [] {
        // Queued before the click below, because the click does not return until the port wait is
        // over. This timer then fires inside that wait.
        QTimer::singleShot(0, [] {
            // Inside the port guard's wait: the main window goes first, then Select.
            state_widget(KEY_ROOT)->close();
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window->isVisible() && window->windowTitle() == "Select COM port") {
                    choose_port(window, 0);
                }
            }
        });
        for (QPushButton* button : state_widget(KEY_ROOT)->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Erase Flash")) {
                button->click();
            }
        }
    });

    EXPECT_EQ(utility_main(fresh_program_folder()), 0);
    dismisser.stop();
    EXPECT_FALSE(hung) << "still running with no window open";
    // Comparing the whole list also proves that the box appeared once and that no other box was
    // shown.
    EXPECT_EQ(boxes, QStringList{"COM port is now configured. Please try again"});
    EXPECT_EQ(recorded_port, QStringLiteral("COM3"));
    // Choosing a port does not resume the action: the user is told to try again, so no tool may
    // have run.
    EXPECT_TRUE(tools->calls().empty());
}

}  // namespace
