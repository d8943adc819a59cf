// The port list, the port guard and the port selection window.

#include <QApplication>
#include <QComboBox>
#include <QLabel>

#include "ports/port_guard.h"
#include "utility_test_support.h"
#include "utils/state.h"

namespace {

// Checks how the utility turns enumerated serial ports into list entries, holds back a device
// action while no port is recorded, and records the port a person picks. A test fills `ports`,
// queues in `fake.steps` what a person would do in each selection window, and then clicks a button
// of the main window. The steps must be queued before the click, because they run while it is
// still in progress. Results are read from the state table, the port label, the recorded tool
// calls and the faked messages, which together show whether an action ran or was held back.
const QString SELECT_TITLE = QStringLiteral("Select COM port");
const QStringList DEVICE_BUTTONS{"Erase Flash", "Enable Flash Encryption",
                                 "Disable Flash Encryption", "Flash to Device"};

// One enumerated port and the exact entry expected for it. Blanks count: an entry may end in one,
// as in "COM3: USB-SERIAL CH340 ".
struct entry_case {
    const char* name;
    const char* device;
    const char* description;
    const char* entry;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure, in
// place of the struct's raw bytes.
void PrintTo(const entry_case& value, std::ostream* os) {
    *os << value.name;
}

// The parameter comes through WithParamInterface and not TestWithParam, since utility_environment
// already brings the ::testing::Test base and a second one would be ambiguous.
class PortEntry : public utility_environment, public ::testing::WithParamInterface<entry_case> {};

TEST_P(PortEntry, IsTheDeviceNameAndTheDescriptionWithoutComGroups) {
    ports = {{QString::fromUtf8(GetParam().device), QString::fromUtf8(GetParam().description)}};
    EXPECT_EQ(get_ports(), QStringList{QString::fromUtf8(GetParam().entry)});
}

// A group goes when it is exactly "(COM", ASCII digits and ")"; the blanks around it stay. So
// "(COM4)A (COM12) B(COM7)(COM0)" becomes "A  B" with two blanks, and "((COM8))" loses its inner
// group and leaves "()". U+0663 is a digit in Unicode but not in ASCII, so a pattern whose digit
// class follows Unicode would fail that case.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortEntry,
    ::testing::Values(
        entry_case{"TrailingBlankKept", "COM3", "USB-SERIAL CH340 (COM3)",
                   "COM3: USB-SERIAL CH340 "},
        entry_case{"EveryGroupGoes", "COM4", "(COM4)A (COM12) B(COM7)(COM0)", "COM4: A  B"},
        entry_case{"LowerCaseGroupStays", "COM5", "Serial (com5)", "COM5: Serial (com5)"},
        entry_case{"DigitlessGroupsStay", "COM6", "Serial (COM) (COMx1) (COM 3) [COM3]",
                   "COM6: Serial (COM) (COMx1) (COM 3) [COM3]"},
        entry_case{"OnlyAsciiDigits", "COM7", "Serial (COM\u0663)", "COM7: Serial (COM\u0663)"},
        entry_case{"InnerGroupOfNestedParentheses", "COM8", "((COM8))", "COM8: ()"},
        entry_case{"NothingTrimmed", "/dev/ttyUSB0", "  CP2102 USB to UART  ",
                   "/dev/ttyUSB0:   CP2102 USB to UART  "},
        entry_case{"EmptyDescription", "/dev/ttyS0", "", "/dev/ttyS0: "},
        entry_case{"ColonInDeviceName", "port:a", "desc", "port:a: desc"}),
    [](const ::testing::TestParamInfo<entry_case>& info) { return info.param.name; });

class PortList : public utility_environment {};

// Digits compare as numbers, so COM9 comes before COM10. COM02 and COM2 have equal values and
// still need a fixed order: COM2 is enumerated first here but listed second, so a stable sort by
// value alone would not pass.
TEST_F(PortList, IsSortedByDeviceNameWithNumbersByValue) {
    ports.clear();
    for (const char* device : {"COM10", "COM9", "/dev/ttyUSB10", "COM1", "COM100", "/dev/ttyS0",
                               "COM2", "/dev/ttyUSB2", "COM02"}) {
        // The same description for each port leaves the device name as the one thing that can
        // decide the order.
        ports.push_back({QString::fromUtf8(device), QStringLiteral("d")});
    }
    EXPECT_EQ(get_ports(),
              (QStringList{"/dev/ttyS0: d", "/dev/ttyUSB2: d", "/dev/ttyUSB10: d", "COM1: d",
                           "COM02: d", "COM2: d", "COM9: d", "COM10: d", "COM100: d"}));
}

class PortGuard : public main_window_test {
  protected:
    // The label is looked up in the state table at each call. The cast's result is used unchecked,
    // so a QLabel has to be registered under KEY_PORT_LABEL.
    QString label_text() const {
        return qobject_cast<QLabel*>(state_widget(KEY_PORT_LABEL))->text();
    }
    // Gives the actions tools that succeed, so an action that gets past the guard leaves a
    // recorded call. Without them an empty call list could also mean that a tool was missing.
    void write_every_tool() const {
        write_tool(QStringLiteral("esptool"), exit_with(0));
        write_espefuse(fixture_path(QStringLiteral("espefuse-summary-esp32-blank.txt")));
    }
};

struct no_port_case {
    const char* caption;
    bool empty_port;  // recorded as empty text rather than absent
};

void PrintTo(const no_port_case& value, std::ostream* os) {
    *os << value.caption << (value.empty_port ? ", empty port" : ", no port");
}

class PortGuardWithoutPort : public PortGuard,
                             public ::testing::WithParamInterface<no_port_case> {};

// The step inspects the window while the guard waits for it and then closes it without a choice.
// The checks after the click show that neither the action nor the state was touched.
TEST_P(PortGuardWithoutPort, OpensTheSelectionWindowInsteadOfTheActionAndClosingItRecordsNothing) {
    write_every_tool();
    if (GetParam().empty_port) {
        set_state_text(KEY_COM_PORT, QString());
    }
    // Enumerated out of order and with a COM group, so the dropdown's items show that the window
    // lists the sorted and stripped entries.
    ports = {{QStringLiteral("COM10"), QStringLiteral("B (COM10)")},
             {QStringLiteral("COM9"), QStringLiteral("A")}};
    fake.steps.push_back([this](QWidget* selection) {
        EXPECT_EQ(selection->windowTitle(), SELECT_TITLE);
        // No parent and no modality: the window stands by itself and the main window keeps taking
        // clicks while it is open.
        EXPECT_EQ(selection->parentWidget(), nullptr);
        EXPECT_TRUE(selection->isWindow());
        EXPECT_EQ(selection->windowModality(), Qt::NonModal);
        EXPECT_TRUE(main_window->isEnabled());
        auto* dropdown = selection->findChild<QComboBox*>();
        // A failed ASSERT here returns from the step alone; the test goes on after the click.
        ASSERT_NE(dropdown, nullptr);
        EXPECT_FALSE(dropdown->isEditable());
        // Nothing is preselected, so a port is recorded only by a deliberate choice.
        EXPECT_EQ(dropdown->currentIndex(), -1);
        EXPECT_EQ(dropdown->currentText(), QString());
        QStringList items;
        for (int i = 0; i < dropdown->count(); ++i) {
            items << dropdown->itemText(i);
        }
        EXPECT_EQ(items, (QStringList{"COM9: A", "COM10: B "}));
        selection->close();  // the window's close control
    });

    click(QString::fromUtf8(GetParam().caption));

    // One window for one click: closing it does not make the guard ask again.
    EXPECT_EQ(fake.waited_for, std::vector<QString>{SELECT_TITLE});
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_TRUE(fake.pick_requests.empty());
    EXPECT_TRUE(fake.messages.empty());
    // The optional keeps the two starting states apart: a port recorded as empty text is still
    // empty text, and an absent one is still absent.
    EXPECT_EQ(state_text(KEY_COM_PORT),
              GetParam().empty_port ? std::optional<QString>(QString()) : std::nullopt);
    EXPECT_EQ(label_text(), QStringLiteral("PORT: "));
    EXPECT_TRUE(open_windows_titled(SELECT_TITLE).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, PortGuardWithoutPort,
    ::testing::Values(no_port_case{"Erase Flash", false}, no_port_case{"Erase Flash", true},
                      no_port_case{"Enable Flash Encryption", false},
                      no_port_case{"Disable Flash Encryption", true},
                      no_port_case{"Flash to Device", false},
                      no_port_case{"Flash to Device", true}),
    [](const ::testing::TestParamInfo<no_port_case>& info) {
        // GoogleTest allows no blanks in a test name: "Erase Flash" with an empty port becomes
        // "EraseFlashEmptyPort".
        QString name = QString::fromUtf8(info.param.caption).remove(QLatin1Char(' '));
        return (name + (info.param.empty_port ? "EmptyPort" : "NoPort")).toStdString();
    });

// The counts are taken before each click because calls and pick requests pile up over the loop.
// Either one growing counts as the action having started, since an action may ask for a file
// before it runs a tool.
TEST_F(PortGuard, WithAPortEveryDeviceButtonRunsItsActionAtOnce) {
    write_every_tool();
    set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
    for (const QString& caption : DEVICE_BUTTONS) {
        SCOPED_TRACE(caption.toStdString());
        const size_t calls_before = tools->calls().size();
        const size_t picks_before = fake.pick_requests.size();
        click(caption);
        EXPECT_TRUE(tools->calls().size() > calls_before ||
                    fake.pick_requests.size() > picks_before);
    }
    EXPECT_TRUE(fake.waited_for.empty());
}

TEST_F(PortGuard, WithoutAMainWindowTheGuardDoesNothing) {
    write_every_tool();
    bool ran = false;
    main_window.reset();
    state_table without_main_window;
    // check_port returns a callable that wraps the action; the trailing parentheses call it at
    // once, as a button press would. The table is empty, so there is no main window to be found in
    // it.
    check_port(without_main_window, [&] { ran = true; })();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(fake.waited_for.empty());
}

TEST_F(PortGuard, AFailingEnumerationIsReportedAndOpensNoWindow) {
    // The exception is thrown while the click is handled. It has to be caught on the way and
    // turned into an error text, with no half-built window left open.
    set_port_enumeration(
        []() -> std::vector<serial_port> { throw std::runtime_error("enumeration failed"); });
    click(QStringLiteral("Erase Flash"));
    EXPECT_TRUE(fake.waited_for.empty());
    EXPECT_TRUE(open_windows_titled(SELECT_TITLE).isEmpty());
    EXPECT_NE(err->text().find("enumeration failed"), std::string::npos) << err->text();
}

struct select_case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> ports;
    // Position in the sorted dropdown, not in `ports`; -1 leaves nothing selected.
    int index;
    const char* com_port;
    const char* label;
};

void PrintTo(const select_case& value, std::ostream* os) {
    *os << value.name;
}

class PortSelect : public PortGuard, public ::testing::WithParamInterface<select_case> {};

// Two presses: the first opens the window and must not run the action even after a choice, the
// second shows what was recorded.
TEST_P(PortSelect, RecordsTheDeviceNameShowsTheEntryAndAsksToTryAgain) {
    write_every_tool();
    ports.clear();
    for (const auto& [device, description] : GetParam().ports) {
        ports.push_back({QString::fromUtf8(device), QString::fromUtf8(description)});
    }
    // GetParam() is static, so the step can use it without capturing anything.
    fake.steps.push_back([](QWidget* selection) { choose_port(selection, GetParam().index); });

    click(QStringLiteral("Erase Flash"));

    EXPECT_TRUE(tools->calls().empty()) << "the action ran before a port was chosen";
    // The recorded name is the entry's text before its first colon, while the label shows the
    // whole entry: "port:a: desc" records "port".
    EXPECT_EQ(state_text(KEY_COM_PORT), QString::fromUtf8(GetParam().com_port));
    EXPECT_EQ(label_text(), QString::fromUtf8(GetParam().label));
    EXPECT_TRUE(open_windows_titled(SELECT_TITLE).isEmpty());
    // The message also comes when Select is pressed with nothing chosen; the recorded port is then
    // empty text.
    ASSERT_EQ(fake.messages.size(), 1U);
    EXPECT_EQ(fake.messages[0].kind, QStringLiteral("information"));
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Message"));
    EXPECT_EQ(fake.messages[0].text,
              QStringLiteral("COM port is now configured. Please try again"));

    // The next press runs the action when a port was chosen, and asks again otherwise.
    const bool chosen = !QString::fromUtf8(GetParam().com_port).isEmpty();
    // An empty port counts as none, so the second press opens a second window, which needs a step
    // of its own to close it.
    if (!chosen) {
        fake.steps.push_back([](QWidget* selection) { selection->close(); });
    }
    click(QStringLiteral("Erase Flash"));
    EXPECT_EQ(fake.waited_for.size(), chosen ? 1U : 2U);
    const auto lines = tools->command_lines();
    if (chosen) {
        ASSERT_EQ(lines.size(), 1U);
        // Only the start of the command line matters here: the recorded port has to reach the
        // tool.
        EXPECT_EQ(lines[0].mid(0, 3),
                  (QStringList{"esptool", "--port", QString::fromUtf8(GetParam().com_port)}));
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

// In SecondOfSorted, COM10 is enumerated first, but index 1 of the sorted list (COM9, COM10) is
// COM10.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortSelect,
    ::testing::Values(
        select_case{"Ch340",
                    {{"COM3", "USB-SERIAL CH340 (COM3)"}},
                    0,
                    "COM3",
                    "PORT: COM3: USB-SERIAL CH340 "},
        select_case{
            "SecondOfSorted", {{"COM10", "ten"}, {"COM9", "nine"}}, 1, "COM10", "PORT: COM10: ten"},
        select_case{"ColonInDeviceName", {{"port:a", "desc"}}, 0, "port", "PORT: port:a: desc"},
        select_case{"NothingChosen", {{"COM3", "USB-SERIAL CH340 (COM3)"}}, -1, "", "PORT: "},
        select_case{"NoPorts", {}, -1, "", "PORT: "}),
    [](const ::testing::TestParamInfo<select_case>& info) { return info.param.name; });

// The steps nest: the first one clicks another button, and that click opens the second window and
// runs the second step before it returns. One Select gives one message, although two windows were
// open.
TEST_F(PortGuard, ASecondSelectionWindowCanBeOpenedWhileTheFirstWaits) {
    write_every_tool();
    QWidget* first = nullptr;
    fake.steps.push_back([&](QWidget* selection) {
        // Stored before the nested click, because the second step compares its own window with it.
        first = selection;
        // The main window stays live: pressing a device button again opens a further window.
        click(QStringLiteral("Enable Flash Encryption"));
        EXPECT_TRUE(selection->isVisible());
        EXPECT_EQ(state_text(KEY_COM_PORT), QStringLiteral("COM3"));
        selection->close();
    });
    fake.steps.push_back([&](QWidget* selection) {
        EXPECT_NE(selection, first);
        EXPECT_EQ(open_windows_titled(SELECT_TITLE).size(), 2);
        choose_port(selection, 0);
    });

    click(QStringLiteral("Erase Flash"));

    EXPECT_EQ(fake.waited_for, (std::vector<QString>{SELECT_TITLE, SELECT_TITLE}));
    EXPECT_TRUE(open_windows_titled(SELECT_TITLE).isEmpty());
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_EQ(fake.messages.size(), 1U);

    // The port chosen in the second window now serves a different button: the tool runs and the
    // number of windows waited for stays at 2.
    click(QStringLiteral("Erase Flash"));
    EXPECT_EQ(tools->calls().size(), 1U);
    EXPECT_EQ(fake.waited_for.size(), 2U);
}

TEST_F(PortGuard, SelectStillRecordsThePortOnceTheMainWindowIsGone) {
    QWidget* selection = list_com_ports(get_state());
    // close() hides the main window but does not destroy it, so the state table and the port label
    // can still be read afterwards.
    main_window->close();
    choose_port(selection, 0);
    EXPECT_EQ(state_text(KEY_COM_PORT), QStringLiteral("COM3"));
    EXPECT_EQ(qobject_cast<QLabel*>(state_widget(KEY_PORT_LABEL))->text(),
              QStringLiteral("PORT: COM3: USB-SERIAL CH340 "));
    EXPECT_FALSE(selection->isVisible());
    EXPECT_EQ(fake.messages.size(), 1U);
}

// The table ends with its main window: a choice made after that has nowhere to go, and Select
// still closes its window and tells the user.
TEST_F(PortGuard, SelectOnceTheMainWindowIsDestroyedClosesItsWindowAndTells) {
    QWidget* selection = list_com_ports(get_state());
    // Unlike close() in the test before, reset() destroys the window. The recorded port is not
    // checked here, because its table is gone as well.
    main_window.reset();
    choose_port(selection, 0);
    EXPECT_FALSE(selection->isVisible());
    ASSERT_EQ(fake.messages.size(), 1U);
    EXPECT_EQ(fake.messages[0].text,
              QStringLiteral("COM port is now configured. Please try again"));
}

}  // namespace
