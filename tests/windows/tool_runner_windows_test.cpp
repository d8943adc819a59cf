// The chip tool runner on Windows: a stand-in esptool.exe in the dependencies folder of a
// utility kept in a folder whose name holds a blank and letters inside and outside the ANSI code
// page gets exactly the arguments of a write, with and without encryption; a batch file found on
// PATH runs only with arguments that cmd.exe would not read as commands.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "tool_runner/tool_runner.h"
#include "utility_test_support.h"
#include "utils/working_folders.h"

namespace {

// The UTF-8 bytes spell "esp32 tööls ж". A Western ANSI code page has ö but not ж, so a path
// forced through it would no longer name this folder.
const QString FOLDER_NAME = QString::fromUtf8("esp32 t\xc3\xb6\xc3\xb6ls \xd0\xb6");

class WindowsToolRun : public testing::Test {
  protected:
    void SetUp() override {
        ensure_application();
        ASSERT_TRUE(temporary.isValid());
        root = temporary.filePath(FOLDER_NAME);
        // QFile::copy creates no folders, so the first test relies on dependency_folder existing
        // once this returns.
        folders = init_working_folders(root + QStringLiteral("/bin"));
        // PATH belongs to the whole process. It is kept here because a test may prepend to it, and
        // TearDown puts it back even after a failed ASSERT ends the test early.
        saved_path = qgetenv("PATH");
    }
    void TearDown() override { qputenv("PATH", saved_path); }

    // A missing record reads as empty text, which runs() turns into an empty list, so a tool that
    // never started fails the size check.
    QString record(const QString& folder) const {
        QFile file(folder + QStringLiteral("/chip-tool-record.txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The arguments of each recorded run, the program's own name left out.
    static std::vector<QStringList> runs(const QString& text) {
        // "run:\n  esptool.exe\n  a\n  \n" gives one run holding "a" and "": an empty argument
        // survives because its line still has the two-blank indent that mid(2) cuts off.
        std::vector<QStringList> result;
        for (const QString& run : text.split(QStringLiteral("run:\n"), Qt::SkipEmptyParts)) {
            QStringList arguments;
            for (const QString& line : run.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                arguments << line.mid(2).remove(QLatin1Char('\r'));
            arguments.removeFirst();
            result.push_back(arguments);
        }
        return result;
    }

    QTemporaryDir temporary;
    QString root;
    working_folders folders;
    QByteArray saved_path;
};

TEST_F(WindowsToolRun, AWriteReachesTheToolWithEveryArgumentIntact) {
    ASSERT_TRUE(QFile::copy(QStringLiteral(CHIP_TOOL_STAND_IN),
                            folders.dependency_folder + QStringLiteral("/esptool.exe")));
    const QString image = QDir::toNativeSeparators(root + QStringLiteral("/data/app (1) ж.bin"));
    const tool_command plain = flash_write_operation("COM3", "0x10000", image, false);
    const tool_command encrypted = flash_write_operation("COM3", "0x10000", image, true);
    EXPECT_EQ(run_tool(plain, folders.dependency_folder), 0);
    EXPECT_EQ(run_tool(encrypted, folders.dependency_folder), 0);

    const auto recorded = runs(record(folders.dependency_folder));
    // Fatal on a mismatch, since the lines below index both runs.
    ASSERT_EQ(recorded.size(), 2u) << record(folders.dependency_folder).toStdString();
    EXPECT_EQ(recorded[0], plain.arguments());
    EXPECT_EQ(recorded[1], encrypted.arguments());
    // The comparisons above would also pass if both commands lacked the flag, so it is checked by
    // itself.
    EXPECT_FALSE(plain.arguments().contains(QStringLiteral("--encrypt")));
    EXPECT_TRUE(encrypted.arguments().contains(QStringLiteral("--encrypt")));
}

TEST_F(WindowsToolRun, ABatchFileOnThePathRunsOnlyWithArgumentsThatCmdLeavesAlone) {
    const QString tools = temporary.filePath(QStringLiteral("batch tools"));
    ASSERT_TRUE(QDir().mkpath(tools));
    QFile batch(tools + QStringLiteral("/esptool.bat"));
    ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
    // %~dp0 is the batch file's own folder, so the record lands there whatever the working folder,
    // and exists only if the batch ran.
    batch.write("@echo run:%*>>\"%~dp0batch-record.txt\"\r\n");
    batch.close();
    qputenv("PATH", QDir::toNativeSeparators(tools).toLocal8Bit() + ';' + saved_path);
    // Were another esptool found first, the checks below would say nothing about batch files.
    ASSERT_TRUE(find_tool(QStringLiteral("esptool"), folders.dependency_folder)
                    .endsWith(QStringLiteral(".bat")));

    // Unquoted, cmd.exe would end the command at & and run the echo, creating hacked.txt.
    const QString hostile = QStringLiteral("C:\\a&echo hacked>\"%1\"\\app.bin")
                                .arg(QDir::toNativeSeparators(tools + "/hacked.txt"));
    try {
        run_tool(flash_write_operation("COM3", "0x10000", hostile, false),
                 folders.dependency_folder);
        ADD_FAILURE() << "a batch file ran with an ampersand in its arguments";
    } catch (const tool_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("batch file"), std::string::npos) << text;
        EXPECT_NE(text.find("cmd.exe"), std::string::npos) << text;
        EXPECT_NE(text.find("\"&\""), std::string::npos) << text;
    }
    // The first file would show that the batch started, the second that the injected echo ran.
    EXPECT_FALSE(QFile::exists(tools + QStringLiteral("/batch-record.txt")));
    EXPECT_FALSE(QFile::exists(tools + QStringLiteral("/hacked.txt")));

    // The same batch runs with a harmless path, so the refusal above came from the arguments.
    EXPECT_EQ(run_tool(flash_write_operation("COM3", "0x10000", "C:\\fw\\app.bin", false),
                       folders.dependency_folder),
              0);
    EXPECT_TRUE(QFile::exists(tools + QStringLiteral("/batch-record.txt")));
}

}  // namespace

int main(int argc, char* argv[]) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
