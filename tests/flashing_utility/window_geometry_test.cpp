// The main window keeps 260x320 and its buttons keep their place whatever font "Arial" resolves
// to: this program runs once per font (see CMakeLists.txt), among them the fonts with Arial's
// metrics that Windows users see.

#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QLayout>
#include <map>

#include "tool_runner/tool_runner.h"
#include "utility_test_support.h"
#include "utils/state.h"
#include "window/elided_label.h"

namespace {

// The family that "Arial" must resolve to in this run, by the key CTest gives.
const std::map<QByteArray, QString> FAMILIES{
    {"liberation", "Liberation Sans"}, {"nimbus", "Nimbus Sans"}, {"dejavu", "DejaVu Sans"}};

// Before Qt reads the font configuration: the system's, with Arial mapped to the font under test.
const bool font_chosen = [] {
    // A namespace-scope constant is initialized before main runs, and so before a QApplication
    // exists. Once Qt has loaded its fonts, setting the variable would change nothing. The key
    // becomes part of the file name: "dejavu" selects fonts/arial-as-dejavu.conf.
    const QByteArray key = qgetenv("ARIAL_UNDER_TEST");
    if (!key.isEmpty()) {
        qputenv("FONTCONFIG_FILE",
                QByteArray(UTILITY_FIXTURES) + "/fonts/arial-as-" + key + ".conf");
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Nothing can be asserted this early, so a missing key is kept as false and reported by the
    // first test.
    return !key.isEmpty();
}();

const QSize WINDOW_SIZE(260, 320);
// Listed from top to bottom: expect_unchanged takes the last entry as the lowest button.
const QStringList CAPTIONS{
    "Erase Flash",       "Enable Flash Encryption", "Disable Flash Encryption",
    "Generate Key Pair", "Sign Binary File",        "Flash to Device"};

class WindowGeometry : public main_window_test {
  protected:
    void SetUp() override {
        main_window_test::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function. Going on from here could
        // use a window or folder that was never made.
        if (HasFatalFailure()) {
            return;
        }
        go_file = temporary->filePath(QStringLiteral("go"));
        // Applies any pending layout now; otherwise the rectangles stored below could be stale and
        // differ later for no real reason.
        main_window->layout()->activate();
        for (const QString& caption : CAPTIONS) {
            buttons_before[caption] = button(caption)->geometry();
        }
    }

    // The window's size, the buttons where they were, and the progress panel, when shown,
    // inside the window below the last button.
    void expect_unchanged(const char* when) {
        SCOPED_TRACE(when);
        main_window->layout()->activate();
        EXPECT_EQ(main_window->size(), WINDOW_SIZE);
        for (const QString& caption : CAPTIONS) {
            EXPECT_EQ(button(caption)->geometry(), buttons_before[caption])
                << caption.toStdString();
        }
        if (tool_run_panel()->isVisible()) {
            const QRect panel = tool_run_panel()->geometry();
            // QRect::bottom() is the last row inside the rectangle, so the panel must start
            // strictly below it, and the lowest row allowed in a window 320 high is 319.
            EXPECT_GT(panel.top(), buttons_before[CAPTIONS.last()].bottom());
            EXPECT_LE(panel.bottom(), WINDOW_SIZE.height() - 1);
            // A status line squeezed below one text line would keep the window's size but cut the
            // text.
            EXPECT_GE(status_line()->height(), status_line()->fontMetrics().height());
        }
    }

    QString go_file;
    std::map<QString, QRect> buttons_before;
};

TEST_F(WindowGeometry, ArialResolvesToTheFontUnderTest) {
    ASSERT_TRUE(font_chosen) << "run through CTest, which names the font";
    const auto expected = FAMILIES.find(qgetenv("ARIAL_UNDER_TEST"));
    ASSERT_NE(expected, FAMILIES.end());
    // Fontconfig may add the foundry: "Nimbus Sans [urw]".
    const QString family = QFontInfo(button(CAPTIONS[0])->font()).family();
    EXPECT_TRUE(family.startsWith(expected->second))
        << family.toStdString() << ": the font is not installed; scripts/setup installs it";
}

TEST_F(WindowGeometry, KeepsItsSizeBeforeDuringAndAfterRuns) {
    // With a port already recorded, the click goes straight to the tool instead of opening the
    // port selection.
    set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
    // The tool prints one line and then waits for go_file, which holds the run open while the
    // window is measured.
    write_tool(QStringLiteral("esptool"),
               QStringLiteral("printf 'Erasing flash (this may take a while)...\\n'\n") +
                   wait_for_file(go_file));
    expect_unchanged("before");
    bool checked = false;
    QObject::connect(&tool_runs(), &tool_run_monitor::progress_changed, main_window.get(),
                     [&](const progress_report&) {
                         // Further reports, including those of the second run below, must not
                         // repeat the check.
                         if (!checked) {
                             checked = true;
                             EXPECT_TRUE(tool_run_panel()->isVisible());
                             expect_unchanged("during");
                             // Opening for writing creates the file, which lets the tool finish.
                             // It has to follow the checks, or the run could end while they are
                             // made.
                             QFile(go_file).open(QIODevice::WriteOnly);
                         }
                     });

    click(QStringLiteral("Erase Flash"));
    // Without this, a run that reported no progress would skip the handler's expectations and
    // still pass.
    EXPECT_TRUE(checked);
    expect_unchanged("after");

    // The message is far wider than 260 pixels, so a panel that grew with its text would widen the
    // window.
    write_tool(
        QStringLiteral("esptool"),
        QStringLiteral("echo 'A fatal error occurred: Failed to connect to ESP32: No serial "
                       "data received. For troubleshooting steps visit the docs.'; exit 2\n"));
    click(QStringLiteral("Erase Flash"));
    // The panel stays up after a failure, so the next call also checks its place.
    EXPECT_TRUE(tool_run_panel()->isVisible());
    expect_unchanged("after a failure");
}

// What the port label paints: its whole text, or the start of it ending in an ellipsis.
QString shown_port_label() {
    const auto* label = qobject_cast<QLabel*>(state_widget(KEY_PORT_LABEL));
    const QStringList shown =
        elided_lines(label->text(), label->font(), label->contentsRect().width(), 1);
    // value(0) gives an empty string when there are no lines, where an index would be out of
    // range.
    return shown.value(0);
}

TEST_F(WindowGeometry, APortEntryIsShownWholeOrElidedWithoutWideningTheWindow) {
    EXPECT_EQ(shown_port_label(), QStringLiteral("PORT: "));
    struct entry_case {
        serial_port port;
        bool fits;
    };
    for (const entry_case& row :
         {entry_case{{"COM3", "USB-SERIAL CH340 (COM3)"}, true},
          entry_case{{"COM3", "Silicon Labs CP210x USB to UART Bridge (COM3)"}, false},
          entry_case{{"/dev/ttyUSB0",
                      "CP2102N USB to UART Bridge Controller - CP2102N USB to UART Bridge "
                      "Controller - Silicon Labs - 0001 - if00-port0"},
                     false}}) {
        SCOPED_TRACE(row.port.description.toStdString());
        // Forgets the port chosen by the previous row; with one recorded, the click would not ask
        // again.
        get_state().erase(KEY_COM_PORT);
        ports = {row.port};
        // Queued before the click, because the selection window is handled while the click is.
        fake.steps.push_back([](QWidget* selection) { choose_port(selection, 0); });
        click(QStringLiteral("Erase Flash"));

        ASSERT_EQ(state_text(KEY_COM_PORT), row.port.device);
        const auto* label = qobject_cast<QLabel*>(state_widget(KEY_PORT_LABEL));
        ASSERT_NE(label, nullptr);
        // The port's name is not repeated from the description: "USB-SERIAL CH340 (COM3)" gives
        // "COM3: USB-SERIAL CH340 ", with the space before the bracket kept. remove() edits in
        // place, hence the copy.
        const QString entry = row.port.device + QStringLiteral(": ") +
                              QString(row.port.description).remove(QStringLiteral("(COM3)"));
        EXPECT_EQ(label->text(), QStringLiteral("PORT: ") + entry);
        EXPECT_EQ(label->toolTip(), label->text());
        expect_unchanged("after Select");
        EXPECT_LE(label->geometry().right(), WINDOW_SIZE.width() - 1);
        const QString shown = shown_port_label();
        if (row.fits) {
            EXPECT_EQ(shown, label->text());
        } else {
            // U+2026 is the ellipsis, one character. With it chopped off, the rest must be the
            // unchanged start of the full text.
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
            EXPECT_TRUE(label->text().startsWith(shown.chopped(1))) << shown.toStdString();
        }
    }
}

}  // namespace
