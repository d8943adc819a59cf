// Erasing and writing the flash, with the address dialog and its syntax.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "actions/get_flashing_address.h"
#include "actions/hex_address.h"
#include "utility_test_support.h"
#include "utils/state.h"
#include "utils/working_folders.h"

namespace {

const QString ADDRESS_TITLE = QStringLiteral("Flashing Address");

struct address_case {
    const char* text;
    const char* normalised;  // null: rejected
};

// An accepted address comes back in lower case with "0x" and without leading zeros or underscores.
// The prefix is optional, and a minus sign is kept except for zero: "-10" gives "-0x10" but
// "-0x_0_0" gives "0x0".
TEST(AddressSyntax, AcceptsAndNormalisesOrRejects) {
    // The 41-digit row must come back in full, so the value cannot pass through a 64-bit integer.
    // Blanks are allowed around the number but not inside it, and an underscore only singly,
    // before a digit and after a digit or the prefix.
    const std::vector<address_case> cases{
        {"1000", "0x1000"},
        {"0X1F", "0x1f"},
        {"0x_1f", "0x1f"},
        {"1_0000", "0x10000"},
        {"000", "0x0"},
        {"-0", "0x0"},
        {"-10", "-0x10"},
        {"+0x10", "0x10"},
        {"0", "0x0"},
        {"0_1", "0x1"},
        {"-0x_0_0", "0x0"},
        {" \t1000\r\n", "0x1000"},
        {"0x0000000000000000000000000000000000000001", "0x1"},
        {"123456789ABCDEF0123456789abcdef0123456789",
         "0x123456789abcdef0123456789abcdef0123456789"},
        {"-fFfFfFfFfFfFfFfFfFfF", "-0xffffffffffffffffffff"},
        {"", nullptr},
        {"   ", nullptr},
        {"0x", nullptr},
        {"0x_", nullptr},
        {"_1f", nullptr},
        {"1f_", nullptr},
        {"1__f", nullptr},
        {"0x__1", nullptr},
        {"1 0", nullptr},
        {"- 10", nullptr},
        {"0x 10", nullptr},
        {"0x-1", nullptr},
        {"+-1", nullptr},
        {"--1", nullptr},
        {"-", nullptr},
        {"0x0x1", nullptr},
        {"00x1", nullptr},
        {"g", nullptr},
        {"1000h", nullptr},
        {"\u0661\u0662", nullptr},  // digits of another script
    };
    for (const address_case& row : cases) {
        const auto result = normalise_hex_address(QString::fromUtf8(row.text));
        if (row.normalised == nullptr) {
            EXPECT_EQ(result, std::nullopt) << '"' << row.text << '"';
        } else {
            EXPECT_EQ(result, QString::fromUtf8(row.normalised)) << '"' << row.text << '"';
        }
    }
}

// The line as shown to the user. It puts the image path in double quotes, while the tool gets the
// bare path as one argument, so this text and write_arguments differ there and must otherwise be
// kept in step.
QString write_line(const QString& address, const QString& image, bool encrypt) {
    return QStringLiteral(
               "esptool --port COM3 -b 115200 --before default_reset --after hard_reset "
               "--chip esp32 write_flash --flash_mode dio --flash_size detect "
               "--flash_freq 40m ") +
           address + QStringLiteral(" \"") + image + '"' +
           (encrypt ? QStringLiteral(" --encrypt") : QString());
}

// The separate arguments that the tool must receive. Comparing lists instead of joined text proves
// that a path with blanks arrives as a single argument.
QStringList write_arguments(const QString& address, const QString& image, bool encrypt) {
    QStringList arguments{"esptool",  "--port",        "COM3",         "-b",         "115200",
                          "--before", "default_reset", "--after",      "hard_reset", "--chip",
                          "esp32",    "write_flash",   "--flash_mode", "dio",        "--flash_size",
                          "detect",   "--flash_freq",  "40m",          address,      image};
    // The option comes after the image path, in the same place as in write_line.
    if (encrypt) {
        arguments << QStringLiteral("--encrypt");
    }
    return arguments;
}

// In the address dialog: replace the entry's text with `text` and press "Submit".
void submit(QWidget* dialog, const QString& text) {
    auto* entry = dialog->findChild<QLineEdit*>();
    // A failed ASSERT leaves only this function, not the test that called it, so the caller's next
    // lines still run.
    ASSERT_NE(entry, nullptr);
    // Typing adds to the text already there. Without clearing, a second try after the rejected "1
    // 0" would be typed behind it.
    entry->clear();
    QTest::keyClicks(entry, text);
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Submit")) {
            QTest::mouseClick(button, Qt::LeftButton);
            // Ends the search at once, because the click may have closed the dialog whose buttons
            // the loop walks through.
            return;
        }
    }
    ADD_FAILURE() << "no Submit button";
}

// Base for the tests of both flash buttons, with a port selected and an esptool that succeeds
// unless a test writes another one.
class FlashWrite : public main_window_test {
  protected:
    void SetUp() override {
        main_window_test::SetUp();
        set_state_text(KEY_COM_PORT, QStringLiteral("COM3"));
        write_tool(QStringLiteral("esptool"), exit_with(0));
    }

    // The name may contain folders and blanks, as "my images/app v2.bin" does.
    QString image(const QString& name) const {
        return temporary_file(QStringLiteral("images/") + name, QStringLiteral("image"));
    }
};

TEST_F(FlashWrite, EraseRunsTheToolOnThePortAndTellsTheOutcome) {
    click(QStringLiteral("Erase Flash"));
    EXPECT_EQ(tools->command_lines(),
              (std::vector<QStringList>{{"esptool", "--port", "COM3", "erase_flash", "--force"}}));
    // Unlike a write, an erase does not echo its command line.
    EXPECT_TRUE(out->lines().empty());
    ASSERT_EQ(fake.messages.size(), 1U);
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Flash erase"));
    EXPECT_EQ(fake.messages[0].text, QStringLiteral("Flash erased successfully"));
}

// One successful write: the state before it, the picked file, the typed text, and the address and
// option that must result.
struct write_case {
    const char* name;
    // Without a value the key stays unset, as before any encryption action. An empty text stands
    // for the state after disabling; both must give a write without "--encrypt".
    std::optional<const char*> flash_enc_arg;
    const char* image_name;
    const char* typed;
    const char* address;
    bool encrypt;
};

void PrintTo(const write_case& value, std::ostream* os) {
    *os << value.name;
}

class FlashWriteCase : public FlashWrite, public ::testing::WithParamInterface<write_case> {};

// Follows a write from the picker to the final message. The checks inside the callback run while
// the dialog is open, those after the click once the write has ended.
TEST_P(FlashWriteCase, WritesThePickedImageAtTheTypedAddress) {
    const write_case& row = GetParam();
    if (row.flash_enc_arg) {
        set_state_text(KEY_FLASH_ENC_ARG, QString::fromUtf8(*row.flash_enc_arg));
    }
    // An address from an earlier write is put in place, so the callback can show that it is gone
    // by the time the dialog is open.
    set_state_text(KEY_FLASHING_ADDRESS, QStringLiteral("0x77"));
    const QString path = image(QString::fromUtf8(row.image_name));
    fake.picks.push_back(path);
    // Capturing row by reference is enough, because the callback runs during the click below,
    // while row still exists.
    fake.steps.push_back([this, &row](QWidget* dialog) {
        EXPECT_EQ(state_text(KEY_FLASHING_ADDRESS), std::nullopt) << "an old address left";
        EXPECT_EQ(dialog->windowTitle(), ADDRESS_TITLE);
        EXPECT_EQ(dialog->size(), QSize(300, 150));
        EXPECT_TRUE(dialog->isWindow());
        EXPECT_EQ(dialog->parentWidget(), main_window.get());
        // The dialog does not block the main window, so its buttons can still be pressed during
        // the wait; two tests below depend on that.
        EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
        EXPECT_NE(qobject_cast<get_flashing_address*>(dialog), nullptr);
        ASSERT_NE(dialog->findChild<QLabel*>(), nullptr);
        EXPECT_EQ(dialog->findChild<QLabel*>()->text(),
                  QStringLiteral("Enter a flashing address:"));
        EXPECT_EQ(dialog->findChild<QLineEdit*>()->text(), QString());
        submit(dialog, QString::fromUtf8(row.typed));
    });

    click(QStringLiteral("Flash to Device"));

    ASSERT_EQ(fake.pick_requests.size(), 1U);
    EXPECT_EQ(fake.pick_requests[0].folder, folders.data_folder);
    EXPECT_EQ(fake.pick_requests[0].filter, QStringLiteral("Binary Files (*.bin)"));
    EXPECT_EQ(fake.waited_for, std::vector<QString>{ADDRESS_TITLE});
    const QString address = QString::fromUtf8(row.address);
    EXPECT_EQ(tools->command_lines(),
              std::vector<QStringList>{write_arguments(address, path, row.encrypt)});
    EXPECT_EQ(out->lines(),
              std::vector<std::string>{write_line(address, path, row.encrypt).toStdString()});
    ASSERT_EQ(fake.messages.size(), 1U) << err->text();
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Flashing"));
    EXPECT_EQ(fake.messages[0].text, QStringLiteral("File Flashed successfully"));
    // The state keeps the normalised address, not the typed text: "0X_1F" is stored as "0x1f".
    EXPECT_EQ(state_text(KEY_FLASHING_ADDRESS), address);
    EXPECT_TRUE(open_windows_titled(ADDRESS_TITLE).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashWriteCase,
    ::testing::Values(
        write_case{"NoEncryptionActionYet", std::nullopt, "app.bin", "1000", "0x1000", false},
        write_case{"EncryptionDisabled", "", "app.bin", "0", "0x0", false},
        write_case{"EncryptionEnabled", "--encrypt", "app.bin", "0X_1F", "0x1f", true},
        write_case{"ImagePathWithBlanks", "--encrypt", "my images/app v2.bin", " -10 ", "-0x10",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// The encryption argument has to be read after the dialog is answered. Read at the button press,
// it would still be unset and the write would go out without "--encrypt".
TEST_F(FlashWrite, AnEnableFinishedDuringTheWaitMakesTheWriteEncrypted) {
    write_espefuse(fixture_path(QStringLiteral("espefuse-summary-esp32-blank.txt")));
    const QString path = image(QStringLiteral("app.bin"));
    fake.picks.push_back(path);
    fake.steps.push_back([this](QWidget* dialog) {
        // This click runs the whole enable action inside the waiting write. At counter 0 it makes
        // three espefuse runs, so the write is the fourth recorded run.
        click(QStringLiteral("Enable Flash Encryption"));
        submit(dialog, QStringLiteral("10000"));
    });

    click(QStringLiteral("Flash to Device"));

    const auto lines = tools->command_lines();
    ASSERT_EQ(lines.size(), 4U);  // summary, counter burn, config burn, write
    EXPECT_EQ(lines[3], write_arguments(QStringLiteral("0x10000"), path, true));
}

// No file is queued, so the picker counts as cancelled. The old address survives, which shows that
// it is cleared only after a file was picked.
TEST_F(FlashWrite, ACancelledPickerEndsTheWriteAndKeepsTheOldAddress) {
    set_state_text(KEY_FLASHING_ADDRESS, QStringLiteral("0x55"));
    click(QStringLiteral("Flash to Device"));
    EXPECT_EQ(fake.pick_requests.size(), 1U);
    EXPECT_TRUE(fake.waited_for.empty());
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_TRUE(fake.messages.empty());
    EXPECT_EQ(state_text(KEY_FLASHING_ADDRESS), QStringLiteral("0x55"));
}

// Here a file was picked, so the old address is already cleared when the dialog closes. The typed
// but unsubmitted "1000" must not be stored either.
TEST_F(FlashWrite, ClosingTheDialogEndsTheWriteWithoutAnAddress) {
    set_state_text(KEY_FLASHING_ADDRESS, QStringLiteral("0x55"));
    fake.picks.push_back(image(QStringLiteral("app.bin")));
    fake.steps.push_back([](QWidget* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>(), QStringLiteral("1000"));
        dialog->close();
    });
    click(QStringLiteral("Flash to Device"));
    EXPECT_EQ(fake.waited_for.size(), 1U);
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_TRUE(fake.messages.empty());
    EXPECT_EQ(state_text(KEY_FLASHING_ADDRESS), std::nullopt);
}

// The first submission fails and the second succeeds within the same dialog. The rejected text
// stays in the entry for correction, and no tool runs until "0x1_000" is accepted as 0x1000.
TEST_F(FlashWrite, AnInvalidAddressShowsAnErrorAndKeepsTheDialogOpen) {
    const QString path = image(QStringLiteral("app.bin"));
    fake.picks.push_back(path);
    fake.steps.push_back([this](QWidget* dialog) {
        submit(dialog, QStringLiteral("1 0"));
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->findChild<QLineEdit*>()->text(), QStringLiteral("1 0"));
        EXPECT_EQ(state_text(KEY_FLASHING_ADDRESS), std::nullopt);
        ASSERT_EQ(fake.messages.size(), 1U);
        EXPECT_EQ(fake.messages[0].kind, QStringLiteral("error"));
        EXPECT_EQ(fake.messages[0].title, QStringLiteral("Error"));
        EXPECT_EQ(fake.messages[0].text, QStringLiteral("Invalid hex number. Please try again."));
        EXPECT_TRUE(tools->calls().empty());
        submit(dialog, QStringLiteral("0x1_000"));
    });

    click(QStringLiteral("Flash to Device"));

    EXPECT_EQ(tools->command_lines(),
              std::vector<QStringList>{write_arguments(QStringLiteral("0x1000"), path, false)});
    // The first message is the error from the rejected address, the second the success of the
    // write.
    ASSERT_EQ(fake.messages.size(), 2U);
    EXPECT_EQ(fake.messages[1].title, QStringLiteral("Flashing"));
}

// Neither Return nor Enter counts as a press of "Submit": the dialog stays open and no address is
// stored.
TEST_F(FlashWrite, NoKeySubmitsTheAddress) {
    fake.picks.push_back(image(QStringLiteral("app.bin")));
    fake.steps.push_back([](QWidget* dialog) {
        auto* entry = dialog->findChild<QLineEdit*>();
        QTest::keyClicks(entry, QStringLiteral("1000"));
        QTest::keyClick(entry, Qt::Key_Return);
        QTest::keyClick(entry, Qt::Key_Enter);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(state_text(KEY_FLASHING_ADDRESS), std::nullopt);
        // The callback has to close the dialog itself, since nothing was submitted and the write
        // is still waiting for an answer.
        dialog->close();
    });
    click(QStringLiteral("Flash to Device"));
    EXPECT_TRUE(tools->calls().empty());
}

// The second press comes while the first write still waits. It must return without asking for a
// file or starting another wait, and the address submitted later belongs to the first image.
TEST_F(FlashWrite, ASecondWriteBringsTheOpenDialogToTheFrontInsteadOfOpeningAnother) {
    const QString first_image = image(QStringLiteral("first.bin"));
    fake.picks.push_back(first_image);
    fake.picks.push_back(image(QStringLiteral("second.bin")));
    fake.steps.push_back([this](QWidget* dialog) {
        dialog->lower();
        click(QStringLiteral("Flash to Device"));
        EXPECT_EQ(fake.pick_requests.size(), 1U);
        EXPECT_EQ(fake.waited_for.size(), 1U);
        EXPECT_EQ(open_windows_titled(ADDRESS_TITLE), QList<QWidget*>{dialog});
        EXPECT_TRUE(tools->calls().empty());
        submit(dialog, QStringLiteral("2000"));
    });

    click(QStringLiteral("Flash to Device"));

    EXPECT_EQ(tools->command_lines(), std::vector<QStringList>{write_arguments(
                                          QStringLiteral("0x2000"), first_image, false)});
    EXPECT_EQ(fake.messages.size(), 1U);

    // Once that dialog is gone, the next write opens its own.
    fake.steps.push_back([](QWidget* dialog) { dialog->close(); });
    // The second queued file was left over, because the press during the wait never reached the
    // picker. This write takes it, which brings the picks and the waits to two each.
    click(QStringLiteral("Flash to Device"));
    EXPECT_EQ(fake.pick_requests.size(), 2U);
    EXPECT_EQ(fake.waited_for.size(), 2U);
}

// The address is stored when it is submitted, before the tool runs, so it remains after the
// failure. The report with the exit status replaces the success message.
TEST_F(FlashWrite, AFailedWriteShowsNoMessage) {
    // Takes the place of the succeeding esptool that SetUp wrote, so it must come before the
    // click.
    write_tool(QStringLiteral("esptool"), exit_with(2));
    fake.picks.push_back(image(QStringLiteral("app.bin")));
    fake.steps.push_back([](QWidget* dialog) { submit(dialog, QStringLiteral("1000")); });
    click(QStringLiteral("Flash to Device"));
    EXPECT_EQ(tools->calls().size(), 1U);
    EXPECT_TRUE(fake.messages.empty());
    EXPECT_NE(err->text().find("exit status 2"), std::string::npos) << err->text();
    EXPECT_EQ(state_text(KEY_FLASHING_ADDRESS), QStringLiteral("0x1000"));
}

}  // namespace
