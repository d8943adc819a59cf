// The main window while a chip tool runs: it keeps repainting and shows the tool's progress under
// the buttons, takes no input, and goes on as before once the tool has ended.

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLayout>
#include <QLineEdit>
#include <QTest>
#include <QWindow>
#include <functional>
#include <memory>

#include "tool_runner/tool_runner.h"
#include "utility_test_support.h"
#include "utils/state.h"
#include "utils/working_folders.h"

namespace {

// Clicks through the main window while small shell scripts play the chip tools, and checks what
// the window shows, refuses and reports. A click that starts a tool returns only after the run, so
// whatever has to be seen meanwhile hangs on the progress_changed signal and must be connected
// before the click. Scripts that have to stay alive during the checks wait for a go file, which is
// created once the checks are through. Dialogs are answered from queues in `fake`, also filled
// beforehand, and the messages recorded there tell how the action ended.
const QString ERASING = QStringLiteral("Erasing flash (this may take a while)...");
// The tests append the data folder, so its path has to end the message text.
const QString KEYS_MESSAGE =
    QStringLiteral("Public and Private keys generated successfully in folder: ");

// Counts the main window's paint events while a tool runs; once armed, the first one lets the
// waiting fixture tool go on, so the tool only ends if the window repainted during its run.
class paint_watch : public QObject {
  public:
    explicit paint_watch(QString go_file) : go_file_(std::move(go_file)) {}
    void arm() { armed_ = true; }
    bool painted_during_run = false;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Paints before arming or after the run prove nothing and are ignored. Disarming at the
        // first match means the go file is created just once.
        if (event->type() == QEvent::Paint && armed_ && tool_run_in_progress()) {
            painted_during_run = true;
            armed_ = false;
            // Opening for writing creates an empty file, and the temporary QFile closes it at
            // once; its existence is the signal.
            QFile(go_file_).open(QIODevice::WriteOnly);
        }
        // False passes the event on, so the watched window still paints itself.
        return false;
    }

  private:
    QString go_file_;
    bool armed_ = false;
};

// The window system's request to close `window`, as the close control sends it.
void request_close(QWidget* window) {
    // The event goes to the QWindow behind the widget and not to the widget itself, so it enters
    // Qt where a real close request would. That handle exists only once the native window has been
    // created, so `window` must have been shown before.
    QCloseEvent close;
    QCoreApplication::sendEvent(window->windowHandle(), &close);
}

// Matches the whole caption and returns the first hit. A miss records a non-fatal failure and
// returns null, so the test goes on and callers that need the button must not rely on it being
// there.
QPushButton* button_in(QWidget* window, const QString& caption) {
    for (QPushButton* candidate : window->findChildren<QPushButton*>()) {
        if (candidate->text() == caption) {
            return candidate;
        }
    }
    ADD_FAILURE() << "no button " << caption.toStdString();
    return nullptr;
}

class ToolRunWindow : public main_window_test {
  protected:
    void SetUp() override {
        // The base set-up has to come first, as the lines below already use the temporary folder
        // and the tool writers.
        main_window_test::SetUp();
        go_file = temporary->filePath(QStringLiteral("go"));
        // Tools that succeed are the default here; a test overwrites the one whose run it wants to
        // hold up or fail. The esptool script is left to the tests.
        write_tool(QStringLiteral("espsecure"), exit_with(0));
        write_espefuse(fixture_path(QStringLiteral("espefuse-summary-esp32-blank.txt")));
    }

    void let_the_tool_go() const { QFile(go_file).open(QIODevice::WriteOnly); }

    // Runs `check` once, during the run, right after the status line has shown `status`.
    void when_status_shows(const QString& status, std::function<void()> check) {
        // The flag is shared because the lambda is stored and called long after this function has
        // returned. It is needed: the key action runs espsecure twice, and each run prints the
        // same status again.
        auto done = std::make_shared<bool>(false);
        QObject::connect(&tool_runs(), &tool_run_monitor::progress_changed, main_window.get(),
                         [this, status, check = std::move(check), done](const progress_report&) {
                             // Compares what the label shows and not the report, so the label must
                             // already be up to date when this slot is called. The flag is set
                             // before the check runs, since the check may handle events and bring
                             // further progress signals in here.
                             if (!*done && status_line()->text() == status) {
                                 *done = true;
                                 check();
                             }
                         });
    }

    // Samples the bar and the status line after every change during a run: -1 stands for a bar
    // without a percentage.
    void record_progress() {
        QObject::connect(&tool_runs(), &tool_run_monitor::progress_changed, main_window.get(),
                         [this](const progress_report&) {
                             QProgressBar* bar = progress_bar();
                             // A QProgressBar whose minimum and maximum are both 0 shows a busy
                             // indicator, and its value then says nothing about progress.
                             const int value = bar->maximum() == 0 ? -1 : bar->value();
                             // Only changes are kept: samples of -1, -1, 10, 10, 55 are stored as
                             // -1, 10, 55. The statuses below are stored at every signal, repeats
                             // included.
                             if (values.empty() || values.back() != value) {
                                 values.push_back(value);
                             }
                             statuses.push_back(status_line()->text());
                             EXPECT_TRUE(tool_run_panel()->isVisible());
                         });
    }

    void expect_cleared() const {
        EXPECT_FALSE(tool_run_panel()->isVisible());
        EXPECT_EQ(status_line()->text(), QString());
        EXPECT_EQ(progress_bar()->maximum(), 0);
        // QProgressBar::reset() puts the value one below the minimum, so -1 for a minimum of 0. A
        // value of 0 or more would be left over from the run.
        EXPECT_LT(progress_bar()->value(), progress_bar()->minimum()) << "not reset";
        // Null means that the stack of override cursors is empty, so each one set for the run has
        // been taken off again.
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_FALSE(tool_run_in_progress());
    }

    QString go_file;
    std::vector<int> values;
    std::vector<QString> statuses;
};

// One esptool script with the bar values and the final status line it must lead to. The values are
// listed as record_progress stores them, without direct repeats.
struct write_output_case {
    const char* name;
    const char* tool_body;
    std::vector<int> values;
    const char* last_status;
};

// GoogleTest finds this overload by the argument's type and uses it to name the row in its output;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const write_output_case& value, std::ostream* os) {
    *os << value.name;
}

class ToolRunWriteProgress : public ToolRunWindow,
                             public ::testing::WithParamInterface<write_output_case> {};

TEST_P(ToolRunWriteProgress, ShowsThePercentagesInOrderThenClearsAndTheWriteEndsAsBefore) {
    const write_output_case& row = GetParam();
    // With a port already stored, the action does not stop to open the port selection window
    // first.
    set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
    write_tool(QStringLiteral("esptool"), QString::fromUtf8(row.tool_body));
    const QString image = temporary_file(QStringLiteral("app.bin"), QStringLiteral("image"));
    fake.picks.push_back(image);
    // Runs while the address dialog is open and answers it; without this step the click below
    // would have nobody to submit the address.
    fake.steps.push_back([](QWidget* dialog) {
        dialog->findChild<QLineEdit*>()->setText(QStringLiteral("10000"));
        QTest::mouseClick(button_in(dialog, QStringLiteral("Submit")), Qt::LeftButton);
    });
    // Connected before the click, because the whole run takes place inside it.
    record_progress();

    click(QStringLiteral("Flash to Device"));

    EXPECT_EQ(values, row.values);
    ASSERT_FALSE(statuses.empty());
    // Lines without a percentage must reach the status line too, not only the progress lines.
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), QStringLiteral("Connecting....")) !=
                statuses.end());
    EXPECT_EQ(statuses.back(), QString::fromUtf8(row.last_status));
    expect_cleared();
    ASSERT_EQ(tools->calls().size(), 1U);
    ASSERT_EQ(fake.messages.size(), 1U) << err->text();
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Flashing"));
    EXPECT_EQ(fake.messages[0].text, QStringLiteral("File Flashed successfully"));
    EXPECT_EQ(out->lines().size(), 1U) << "only the echoed command line";
}

// Both scripts cut a number in two with a pause between the parts: "(1" and "0 %)" must give 10
// and never 1, and "4" and "5.2%" must give 45, the fraction being dropped. A carriage return ends
// a progress line just as a newline does. Later lines without a percentage, such as the reset line
// or the warning on standard error, leave the bar where it is, so the lists hold a single -1 at
// the start. The doubled percent signs are for the shell's printf, which prints one.
INSTANTIATE_TEST_SUITE_P(
    Forms, ToolRunWriteProgress,
    ::testing::Values(
        write_output_case{
            "OlderForm",
            "printf 'esptool.py v4.7.0\\nConnecting....\\n'; sleep 0.02\n"
            "printf 'Writing at 0x00010000... (1'; sleep 0.02\n"
            "printf '0 %%)\\r'; sleep 0.02\n"
            "printf 'Writing at 0x00014000... (55 %%)\\rWriting at 0x00018'; sleep 0.02\n"
            "printf '000... (100 %%)\\n'; sleep 0.02\n"
            "printf 'Wrote 65536 bytes at 0x00010000\\nHard resetting via RTS pin...\\n'\n",
            {-1, 10, 55, 100},
            "Hard resetting via RTS pin..."},
        write_output_case{
            "NewerForm",
            "printf 'Connecting....\\r\\n'; sleep 0.02\n"
            "printf 'Writing at 0x00010000 [>       ]   0.0%% 0/65536 bytes... \\r'; sleep 0.02\n"
            "printf 'Writing at 0x00010000 [====>   ]  4'; sleep 0.02\n"
            "printf '5.2%% 29622/65536 bytes... \\r'; sleep 0.02\n"
            "echo 'Warning: some line of another kind' >&2; sleep 0.02\n"
            "printf 'Writing at 0x00020000 [========] 100.0%% 65536/65536 bytes... \\r\\n'\n",
            {-1, 0, 45, 100},
            "Writing at 0x00020000 [========] 100.0% 65536/65536 bytes..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolRunWindow, StaysLiveButTakesNoInputWhileTheToolRuns) {
    set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
    // The script prints both lines and then waits, so the erasing status stays up until the go
    // file appears.
    write_tool(
        QStringLiteral("esptool"),
        QStringLiteral("printf 'Connecting....\\n%1\\n'\n").arg(ERASING) + wait_for_file(go_file));
    paint_watch paints(go_file);
    // The filter lives on the stack of this test; Qt drops a destroyed filter object from the
    // window by itself.
    main_window->installEventFilter(&paints);
    QPushButton* enable = button(QStringLiteral("Enable Flash Encryption"));
    bool checked = false;
    when_status_shows(ERASING, [&] {
        // Checked again after the click: if the status never showed up, none of the expectations
        // in here would run and the test would pass without them.
        checked = true;
        // Erasing has no percentage: the bar runs back and forth under the buttons.
        EXPECT_TRUE(tool_run_panel()->isVisible());
        EXPECT_EQ(progress_bar()->minimum(), 0);
        EXPECT_EQ(progress_bar()->maximum(), 0);
        EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);

        // Showing the panel may leave the layout pending; activating it makes the geometry read
        // below current.
        main_window->layout()->activate();
        EXPECT_EQ(main_window->size(), QSize(260, 320));
        const QRect panel = tool_run_panel()->geometry();
        EXPECT_GT(panel.top(), button(QStringLiteral("Flash to Device"))->geometry().bottom());
        // QRect::bottom() is top + height - 1, so 319 is the last row of a window 320 high. The
        // panel has to fit in without the window growing.
        EXPECT_LE(panel.bottom(), 319);
        for (QWidget* part :
             {static_cast<QWidget*>(progress_bar()), static_cast<QWidget*>(status_line())}) {
            EXPECT_EQ(part->x(), 20);
            // Margins of 20 on both sides of the 260 wide window leave 220.
            EXPECT_EQ(part->width(), 260 - 40);
            EXPECT_GT(part->height(), 10);
        }

        for (const char* caption : {"Erase Flash", "Generate Key Pair", "Sign Binary File",
                                    "Flash to Device", "Disable Flash Encryption"}) {
            click(QString::fromUtf8(caption));
        }
        enable->setFocus();
        // The sixth button is tried by keyboard, as mouse clicks and keys reach the window as
        // different events.
        QTest::keyClick(enable, Qt::Key_Space);
        // As an accessibility client presses a button: no input event at all.
        button(QStringLiteral("Generate Key Pair"))->click();
        request_close(main_window.get());
        EXPECT_TRUE(main_window->isVisible()) << "closed during the run";

        // update() only queues a repaint, which is delivered when the run goes back to handling
        // events. Arming comes last, so that a paint during the checks above cannot let the tool
        // go early.
        main_window->update();
        paints.arm();
    });

    click(QStringLiteral("Erase Flash"));

    EXPECT_TRUE(checked);
    EXPECT_TRUE(paints.painted_during_run);
    // A single command line shows that the blocked input was dropped and not saved up until the
    // run was over.
    EXPECT_EQ(tools->command_lines(),
              (std::vector<QStringList>{{"esptool", "--port", "COM3", "erase_flash", "--force"}}));
    EXPECT_TRUE(fake.pick_requests.empty());
    ASSERT_EQ(fake.messages.size(), 1U) << err->text();
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Flash erase"));
    EXPECT_EQ(fake.messages[0].text, QStringLiteral("Flash erased successfully"));
    EXPECT_EQ(err->text(), std::string());
    EXPECT_TRUE(main_window->isVisible());
    expect_cleared();

    // The same input after the run does start actions, and closes the window.
    QTest::keyClick(enable, Qt::Key_Space);
    click(QStringLiteral("Generate Key Pair"));
    const auto lines = tools->command_lines();
    ASSERT_EQ(lines.size(), 6U);  // erase; summary and two burns; key and digest
    EXPECT_TRUE(lines[1].contains(QStringLiteral("summary")));
    EXPECT_TRUE(lines[4].contains(QStringLiteral("generate_signing_key")));
    request_close(main_window.get());
    EXPECT_FALSE(main_window->isVisible());
}

// With no port stored, the outer click on the erase button opens the selection window, and the
// step runs the key action while that window waits. The check then runs inside the inner run, so
// three levels are active at once and unwind from the inside out.
TEST_F(ToolRunWindow, ARunInsideThePortSelectionWaitBlocksTheSelectionWindowToo) {
    write_tool(QStringLiteral("espsecure"),
               QStringLiteral("printf 'Generating key\\n'\n") + wait_for_file(go_file));
    bool checked = false;
    fake.steps.push_back([&](QWidget* selection) {
        // `selection` is copied because the connection outlives this step's parameter; the names
        // captured by reference belong to the test body.
        when_status_shows(QStringLiteral("Generating key"), [&, selection] {
            checked = true;
            choose_port(selection, 0);
            request_close(selection);
            EXPECT_TRUE(selection->isVisible());
            // The choice made during the run must not have been stored.
            EXPECT_EQ(state_text(KEY_COM_PORT), std::nullopt);
            EXPECT_TRUE(fake.messages.empty());
            let_the_tool_go();
        });
        click(QStringLiteral("Generate Key Pair"));

        // The run has ended inside the wait; the selection window works again.
        ASSERT_EQ(fake.messages.size(), 1U);
        EXPECT_EQ(fake.messages[0].text, KEYS_MESSAGE + folders.data_folder);
        EXPECT_TRUE(selection->isVisible());
        // The same choice as during the run, now accepted: it stores COM3 and ends the outer wait.
        choose_port(selection, 0);
    });

    click(QStringLiteral("Erase Flash"));

    EXPECT_TRUE(checked);
    EXPECT_EQ(state_text(KEY_COM_PORT), QStringLiteral("COM3"));
    ASSERT_EQ(fake.messages.size(), 2U);
    EXPECT_EQ(fake.messages[1].title, QStringLiteral("Message"));
    // The second espsecure call finds the go file already there, so it ends without another
    // release. The erase click that opened the selection does not go on to erase once a port is
    // chosen.
    EXPECT_EQ(tools->command_lines().size(), 2U) << "key and digest, no erase";
    EXPECT_TRUE(open_windows_titled(QStringLiteral("Select COM port")).isEmpty());
}

TEST_F(ToolRunWindow, ARunInsideTheAddressWaitBlocksTheAddressDialogToo) {
    set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
    // Only an erase waits for the go file. The write that follows from the same script falls
    // through the case and succeeds at once. The spaces around the argument list let the pattern
    // match a whole word at either end too.
    write_tool(QStringLiteral("esptool"),
               QStringLiteral("case \" $* \" in *\" erase_flash \"*) printf '%1\\n'; %2 ;; esac\n")
                   .arg(ERASING, wait_for_file(go_file)));
    const QString image = temporary_file(QStringLiteral("app.bin"), QStringLiteral("image"));
    fake.picks.push_back(image);
    bool checked = false;
    fake.steps.push_back([&](QWidget* dialog) {
        auto* entry = dialog->findChild<QLineEdit*>();
        QPushButton* submit = button_in(dialog, QStringLiteral("Submit"));
        when_status_shows(ERASING, [&, dialog, entry, submit] {
            checked = true;
            QTest::keyClicks(entry, QStringLiteral("2000"));
            // Set by code and not by input, so this works during the run. The text stays in the
            // entry and is what the later Submit turns into 0x1000.
            entry->setText(QStringLiteral("1000"));
            QTest::mouseClick(submit, Qt::LeftButton);
            request_close(dialog);
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_EQ(entry->text(), QStringLiteral("1000")) << "typing reached the entry";
            // Nothing stored means that the click on Submit was not acted on.
            EXPECT_EQ(state_text(KEY_FLASHING_ADDRESS), std::nullopt);
            let_the_tool_go();
        });
        click(QStringLiteral("Erase Flash"));

        ASSERT_EQ(fake.messages.size(), 1U);
        EXPECT_EQ(fake.messages[0].title, QStringLiteral("Flash erase"));
        EXPECT_TRUE(dialog->isVisible());
        QTest::mouseClick(submit, Qt::LeftButton);
    });

    click(QStringLiteral("Flash to Device"));

    EXPECT_TRUE(checked);
    const auto lines = tools->command_lines();
    ASSERT_EQ(lines.size(), 2U);
    // The erase comes first although flashing was clicked first, since it ran while the flash
    // action was still waiting for its address.
    EXPECT_TRUE(lines[0].contains(QStringLiteral("erase_flash")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("0x1000")));
    EXPECT_EQ(lines[1].last(), image);
    ASSERT_EQ(fake.messages.size(), 2U);
    EXPECT_EQ(fake.messages[1].title, QStringLiteral("Flashing"));
}

// One way for a run to fail. A null body leaves the tool missing, a raw body is written as the
// file itself, and other bodies go through write_tool. A raw row must have a body.
struct failure_case {
    const char* name;
    const char* button;
    const char* tool;
    const char* tool_body;  // nullptr: no such tool anywhere
    bool raw;               // the body is the whole file, not a fixture script's part
    const char* summary;    // the status line, %1 standing for the dependencies folder
    const char* report;     // a part of the standard-error report
};

void PrintTo(const failure_case& value, std::ostream* os) {
    *os << value.name;
}

class ToolRunFailure : public ToolRunWindow, public ::testing::WithParamInterface<failure_case> {};

TEST_P(ToolRunFailure, StaysInTheStatusLineUntilTheNextActionStarts) {
    const failure_case& row = GetParam();
    set_state_text(KEY_COM_PORT, QStringLiteral("/dev/ttyUSB9"));
    const QString tool = QString::fromUtf8(row.tool);
    // Takes away what the set-up may have written under this name, such as espefuse. A file that
    // is not there is no problem, as the result is ignored.
    QFile::remove(QDir(folders.dependency_folder).filePath(tool));
    if (row.raw) {
        const QString path = QDir(folders.dependency_folder).filePath(tool);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(row.tool_body);
        file.close();
        // Without the right to execute it, the file would not count as a program, and the row
        // would no longer be about the missing interpreter.
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    } else if (row.tool_body != nullptr) {
        write_tool(tool, QString::fromUtf8(row.tool_body));
    }
    // Taken before the failure, so the panel is compared with where the buttons stood while it was
    // hidden.
    const QRect last_button = button(QStringLiteral("Flash to Device"))->geometry();

    click(QString::fromUtf8(row.button));

    EXPECT_TRUE(fake.messages.empty());
    EXPECT_FALSE(tool_run_in_progress());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    ASSERT_TRUE(tool_run_panel()->isVisible());
    QString summary = QString::fromUtf8(row.summary);
    // The folder is known only at run time, so the table holds %1 in its place. The sentence shows
    // the path with the platform's own separators.
    summary.replace(QStringLiteral("%1"), QDir::toNativeSeparators(folders.dependency_folder));
    EXPECT_EQ(status_line()->text().toStdString(), summary.toStdString());
    EXPECT_EQ(status_line()->toolTip().toStdString(), summary.toStdString());
    EXPECT_FALSE(progress_bar()->isVisible());
    EXPECT_EQ(main_window->size(), QSize(260, 320));
    EXPECT_GT(tool_run_panel()->geometry().top(), last_button.bottom());
    EXPECT_LE(tool_run_panel()->geometry().bottom(), 319);
    EXPECT_NE(err->text().find(row.report), std::string::npos) << err->text();

    // Another action starts: the failure is no longer shown, whatever that action does.
    fake.picks.push_back(QString());
    // The empty pick queued above is what a cancelled Qt file dialog returns. The old failure has
    // to go even though this action gets no file to work on.
    click(QStringLiteral("Sign Binary File"));
    EXPECT_FALSE(tool_run_panel()->isVisible());
    EXPECT_EQ(status_line()->text(), QString());
}

// The sentence in the status line ends with the last line the tool printed, on whichever stream.
// In the crash row `$$` is the shell's own process number, so the script dies of a signal and has
// no exit status to report. In the row that cannot start, the file exists, but execve reports the
// missing interpreter as a missing file. The quote sequence in the last row closes the
// single-quoted text, adds an apostrophe and opens it again.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ToolRunFailure,
    ::testing::Values(
        failure_case{"ExitStatus", "Erase Flash", "esptool",
                     "echo 'Connecting....'; echo 'A fatal error occurred: Failed to connect to "
                     "ESP32: No serial data received.' >&2; exit 2\n",
                     false,
                     "esptool failed (exit status 2): A fatal error occurred: Failed to connect "
                     "to ESP32: No serial data received.",
                     "ended with exit status 2"},
        failure_case{"Crash", "Erase Flash", "esptool", "echo 'Erasing flash...'; kill -SEGV $$\n",
                     false, "esptool crashed: Erasing flash...", "crashed"},
        failure_case{"NotFound", "Erase Flash", "esptool", nullptr, false,
                     "esptool was not found in \"%1\" nor on the search path (PATH).",
                     "was not found"},
        failure_case{"CannotStart", "Erase Flash", "esptool", "#!/nonexistent/interpreter\n", true,
                     "esptool could not be started: execve: No such file or directory",
                     "could not be started"},
        // espefuse prints its errors on standard output, which the summary captures: they are
        // the last line shown, and part of the report on standard error.
        failure_case{"CapturedSummary", "Enable Flash Encryption", "espefuse",
                     "echo 'espefuse.py v4.7.0'; echo 'A fatal error occurred: Could not open "
                     "/dev/ttyUSB9, the port is busy or doesn'\"'\"'t exist'; exit 2\n",
                     false,
                     "espefuse failed (exit status 2): A fatal error occurred: Could not open "
                     "/dev/ttyUSB9, the port is busy or doesn't exist",
                     "Its output:\nespefuse.py v4.7.0\nA fatal error occurred: Could not open "
                     "/dev/ttyUSB9, the port is busy or doesn't exist"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolRunWindow, AnUnreadableEfuseSummaryIsShownInTheStatusLine) {
    set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
    // The tool itself succeeds here; it is the text it prints that cannot be parsed, which has to
    // be shown like a failed run.
    write_espefuse(temporary_file(QStringLiteral("summary.txt"), QStringLiteral("not json")));

    click(QStringLiteral("Enable Flash Encryption"));

    EXPECT_TRUE(fake.messages.empty());
    ASSERT_TRUE(tool_run_panel()->isVisible());
    EXPECT_TRUE(status_line()->text().startsWith(
        QStringLiteral("The eFuse summary of espefuse could not be read")))
        << status_line()->text().toStdString();
    // The sentence shown in the window must also be found word for word in the report on standard
    // error.
    EXPECT_NE(err->text().find(status_line()->text().toStdString()), std::string::npos);
}

TEST_F(ToolRunWindow, ASuccessfulRunAfterAFailureClearsIt) {
    set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
    write_tool(QStringLiteral("esptool"), exit_with(1));
    click(QStringLiteral("Erase Flash"));
    ASSERT_TRUE(tool_run_panel()->isVisible());

    write_tool(QStringLiteral("esptool"), exit_with(0));
    click(QStringLiteral("Erase Flash"));
    expect_cleared();
    // One message for two runs: the failed one shows its result in the status line only.
    ASSERT_EQ(fake.messages.size(), 1U);
}

// The chip tools are Python programs: with their output going to a pipe, Python would hold it
// back until they end unless told otherwise, and the bar would only move at the end.
TEST_F(ToolRunWindow, AnUnflushingPythonToolShowsItsProgressWhileItRuns) {
    const QByteArray saved = qgetenv("PYTHONUNBUFFERED");
    // Asked for separately because qgetenv returns an empty array both for an unset variable and
    // for one set to nothing.
    const bool was_set = qEnvironmentVariableIsSet("PYTHONUNBUFFERED");
    // Inherited from the test's own environment, the variable would hide whether the runner sees
    // to unbuffered output itself.
    qunsetenv("PYTHONUNBUFFERED");
    set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
    // Neither print flushes, and the second ends in a carriage return. The loop gives up after
    // 1000 waits of 0.01 seconds, about ten seconds, and exits with 5, so a held-back progress
    // line fails the test and does not hang it.
    const QString python = QStringLiteral(
        "import os, sys, time\n"
        "print('Erasing flash...')\n"
        "print('Writing at 0x00010000... (55 %)', end='\\r')\n"
        "for _ in range(1000):\n"
        "    if os.path.exists(sys.argv[1]): sys.exit(0)\n"
        "    time.sleep(0.01)\n"
        "sys.exit(5)\n");
    // The program text spans several lines and holds quotes, so it is quoted to reach Python as
    // one argument. With -c, the argument after it becomes sys.argv[1], here the go file.
    write_tool(
        QStringLiteral("esptool"),
        QStringLiteral("exec python3 -c %1 %2\n").arg(shell_quoted(python), shell_quoted(go_file)));
    bool seen_during_run = false;
    QObject::connect(&tool_runs(), &tool_run_monitor::progress_changed, main_window.get(),
                     [&](const progress_report& report) {
                         // A report without a percentage compares unequal to 55. The tool is let
                         // go only from here, so it can succeed only if the line arrived while it
                         // was running.
                         if (report.percent == 55 && tool_run_in_progress()) {
                             seen_during_run = progress_bar()->value() == 55;
                             let_the_tool_go();
                         }
                     });

    click(QStringLiteral("Erase Flash"));

    // Put back before the first ASSERT, which may leave the test early. If it was not set before,
    // it is already back in that state.
    if (was_set) {
        qputenv("PYTHONUNBUFFERED", saved);
    }
    EXPECT_TRUE(seen_during_run);
    ASSERT_EQ(fake.messages.size(), 1U) << err->text();
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Flash erase"));
}

}  // namespace
