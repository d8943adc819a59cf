// Secure boot signing: the key pair and signed images, against a fixture espsecure that writes
// the files it is asked for.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <climits>
#include <map>

#include <gmock/gmock.h>

#include "utility_test_support.h"
#include "utils/state.h"
#include "utils/working_folders.h"

namespace {

// Refuses to overwrite, so a run proves that the old file was gone first; each key is unique.
const QString ESPSECURE = QStringLiteral(
    "case \"$1\" in\n"
    "  generate_signing_key)\n"
    "    key=\"${@: -1}\"\n"
    "    [ -e \"$key\" ] && { echo 'old key still there' >&2; exit 7; }\n"
    "    echo \"key from call $n\" > \"$key\" ;;\n"
    "  digest_sbv2_public_key)\n"
    "    [ -e \"$3\" ] || { echo 'no key' >&2; exit 8; }\n"
    "    [ -e \"$5\" ] && { echo 'old digest still there' >&2; exit 9; }\n"
    "    echo \"digest of $(cat \"$3\")\" > \"$5\" ;;\n"
    "  sign_data)\n"
    "    cat \"$8\" > \"$7\" ;;\n"
    "  *) exit 2 ;;\n"
    "esac\n");

// Trimming drops the line break that the fixture's echo adds. A file that cannot be opened gives a
// marker text, so a missing file never compares equal to an empty one.
QString read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed()
                                          : QStringLiteral("<missing>");
}

// Puts the scripted espsecure among the fixture tools and gives the tests ways to read the key,
// the digest and the copies set aside next to them.
class Signing : public main_window_test {
  protected:
    void SetUp() override {
        main_window_test::SetUp();
        write_tool(QStringLiteral("espsecure"), ESPSECURE);
    }

    // Built from `folders` at each call, so a test that moves the program folder gets the path in
    // the new place.
    QString key() const {
        return QDir(folders.data_folder).filePath("secure_boot_signing_key.pem");
    }
    QString digest() const { return QDir(folders.data_folder).filePath("digest.bin"); }
    // The two runs in the order they must have: the digest is made from the key file that the
    // first run writes.
    std::vector<QStringList> key_pair_runs() const {
        return {
            {"espsecure", "generate_signing_key", "--version", "1", "--scheme", "ecdsa256", key()},
            {"espsecure", "digest_sbv2_public_key", "--keyfile", key(), "--output", digest()}};
    }

    // The files of the data folder whose names start with `prefix`, each with its text.
    std::map<QString, QString> files_starting_with(const QString& prefix) const {
        // Keyed by file name, so two kept files with the same text still count as two.
        std::map<QString, QString> found;
        const QDir data(folders.data_folder);
        for (const QString& name : data.entryList({prefix + QLatin1Char('*')}, QDir::Files)) {
            found[name] = read_file(data.filePath(name));
        }
        return found;
    }

    // The texts of the files kept aside for `name`, in no particular order.
    QStringList kept_texts(const QString& name) const {
        // The dot after `name` leaves out the live file: "digest.bin" itself does not start with
        // "digest.bin.".
        QStringList texts;
        for (const auto& [file, text] : files_starting_with(name + QLatin1Char('.'))) {
            EXPECT_TRUE(file.endsWith(QStringLiteral(".bak"))) << file.toStdString();
            texts << text;
        }
        // The map is ordered by file name, and so by time stamp. Sorting by text gives a fixed
        // order, so expected lists have to be written alphabetically.
        texts.sort();
        return texts;
    }

    // The part of a kept file's name between `name` and ".bak": its stamp and count.
    QString kept_suffix(const QString& name, const QString& text) const {
        // Finds the kept file by its text, then skips `name` and its dot and cuts the four
        // characters of ".bak". With S for the stamp, "digest.bin.S-2.bak" gives "S-2".
        for (const auto& [file, content] : files_starting_with(name + QLatin1Char('.'))) {
            if (content == text) {
                return file.mid(name.size() + 1).chopped(4);
            }
        }
        // A marker that cannot be a stamp. Were both files of a pair missing, their suffixes would
        // agree, but the comparison with the expected stamps would still fail.
        return QStringLiteral("<none>");
    }
};

// The fixture writes its call number into each key. One press makes two calls, key and digest, so
// the first press leaves the key from call 0 and the second the key from call 2. The digest quotes
// the key it was made from, which shows that the two files belong together.
TEST_F(Signing, KeyPairReplacesKeyAndDigestWithoutAPort) {
    temporary_file(QStringLiteral("utility/data/secure_boot_signing_key.pem"), "old key");
    temporary_file(QStringLiteral("utility/data/digest.bin"), "old digest");

    click(QStringLiteral("Generate Key Pair"));

    EXPECT_EQ(tools->command_lines(), key_pair_runs()) << err->text();
    EXPECT_EQ(read_file(key()), QStringLiteral("key from call 0"));
    EXPECT_EQ(read_file(digest()), QStringLiteral("digest of key from call 0"));
    ASSERT_EQ(fake.messages.size(), 1U);
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Binary Signing"));
    EXPECT_EQ(fake.messages[0].text,
              QStringLiteral("Public and Private keys generated successfully in folder: ") +
                  folders.data_folder);
    // Generating a key pair writes nothing to standard output, unlike signing, which logs the
    // picked file and its command line.
    EXPECT_TRUE(out->lines().empty());

    click(QStringLiteral("Generate Key Pair"));
    EXPECT_EQ(read_file(key()), QStringLiteral("key from call 2"));
    EXPECT_EQ(read_file(digest()), QStringLiteral("digest of key from call 2"));
    EXPECT_EQ(fake.messages.size(), 2U);
    EXPECT_TRUE(fake.waited_for.empty()) << "a port selection window opened";
    EXPECT_EQ(state_text(KEY_COM_PORT), std::nullopt);
}

// The second press sets the first press's pair aside as well, so each name ends with two kept
// files. Both presses may fall within one second, so a stamp in whole seconds is not enough to
// keep the kept names apart.
TEST_F(Signing, KeyPairKeepsTheOldKeyAndDigestBesideTheNewOnes) {
    temporary_file(QStringLiteral("utility/data/secure_boot_signing_key.pem"), "old key");
    temporary_file(QStringLiteral("utility/data/digest.bin"), "old digest");

    click(QStringLiteral("Generate Key Pair"));
    click(QStringLiteral("Generate Key Pair"));

    ASSERT_EQ(fake.messages.size(), 2U) << err->text();
    EXPECT_EQ(read_file(key()), QStringLiteral("key from call 2"));
    EXPECT_EQ(kept_texts(QStringLiteral("secure_boot_signing_key.pem")),
              (QStringList{"key from call 0", "old key"}));
    EXPECT_EQ(kept_texts(QStringLiteral("digest.bin")),
              (QStringList{"digest of key from call 0", "old digest"}));
}

// A digest that cannot be moved (on Windows: held open by another program; here: made
// immutable) must not leave the key moved away and the pair broken.
TEST_F(Signing, KeyPairMovesKeyAndDigestAsideTogetherOrNotAtAll) {
    temporary_file(QStringLiteral("utility/data/secure_boot_signing_key.pem"), "old key");
    temporary_file(QStringLiteral("utility/data/digest.bin"), "old digest");
    // An immutable file can be neither renamed nor removed, even by root. Setting the flag needs
    // the right privileges and a file system that supports it, hence the skip.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), digest()}) != 0)
        GTEST_SKIP() << "this file system or user cannot make a file immutable";

    click(QStringLiteral("Generate Key Pair"));
    // The flag comes off before any check, so the temporary folder can be removed whatever the
    // checks find.
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), digest()});

    EXPECT_EQ(read_file(key()), QStringLiteral("old key"));
    EXPECT_EQ(read_file(digest()), QStringLiteral("old digest"));
    // Nothing may be left under a kept name: the key is either not moved at all or moved back.
    EXPECT_TRUE(kept_texts(QStringLiteral("secure_boot_signing_key.pem")).isEmpty());
    EXPECT_TRUE(kept_texts(QStringLiteral("digest.bin")).isEmpty());
    EXPECT_TRUE(tools->command_lines().empty()) << "a key was generated";
    EXPECT_TRUE(fake.messages.empty());
    const std::string report = err->text();
    // The report has to name both files: the digest that blocked the move and the key that is
    // still in use.
    EXPECT_THAT(report, ::testing::HasSubstr("The old key digest \"" + digest().toStdString() +
                                             "\" could not be moved aside"));
    EXPECT_THAT(report, ::testing::HasSubstr("The signing key \"" + key().toStdString() +
                                             "\" stays in place."));
}

// Only a key is present, with no digest beside it, so this also covers setting aside half a pair.
TEST_F(Signing, KeyPairNeverOverwritesAKeptKeyOfTheSameSecond) {
    temporary_file(QStringLiteral("utility/data/secure_boot_signing_key.pem"), "old key");
    // Kept keys already named for this second and the next: the move must pick another name.
    const QDateTime now = QDateTime::currentDateTime();
    // The next second is taken too, because the clock may tick between here and the move.
    for (const QDateTime& second : {now, now.addSecs(1)}) {
        temporary_file(QStringLiteral("utility/data/secure_boot_signing_key.pem.") +
                           second.toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                           QStringLiteral(".bak"),
                       "earlier key");
    }

    click(QStringLiteral("Generate Key Pair"));

    ASSERT_EQ(fake.messages.size(), 1U) << err->text();
    // Both earlier copies survive with their text and the old key is added as a third file.
    EXPECT_EQ(kept_texts(QStringLiteral("secure_boot_signing_key.pem")),
              (QStringList{"earlier key", "earlier key", "old key"}));
}

// Earlier kept files that take this second's name (and the next's, should the generation cross
// into it) for the key, the digest or both: the pair set aside now takes the first suffix free
// for both, so its two files can be matched.
TEST_F(Signing, KeyPairKeptTogetherCarriesOneStampAndCount) {
    const QString key_name = QStringLiteral("secure_boot_signing_key.pem");
    const QString digest_name = QStringLiteral("digest.bin");
    struct taken_case {
        const char* what;
        QStringList names;  // whose names of this second are taken
        bool counted;       // the pair's suffix needs a count
    };
    // Each row takes this second's kept names for none, one or both of the files and then
    // generates a pair. A count is expected as soon as one of the two names is taken, even though
    // the other file could have used the bare stamp.
    for (const taken_case& row :
         {taken_case{"none", {}, false}, taken_case{"key only", {key_name}, true},
          taken_case{"digest only", {digest_name}, true},
          taken_case{"both", {key_name, digest_name}, true}}) {
        SCOPED_TRACE(row.what);
        // Starts the row with an empty data folder. Kept files from the row before would take
        // names of their own and change the suffix.
        QDir(folders.data_folder).removeRecursively();
        QDir().mkpath(folders.data_folder);
        fake.messages.clear();
        temporary_file(QStringLiteral("utility/data/") + key_name, "old key");
        temporary_file(QStringLiteral("utility/data/") + digest_name, "old digest");
        // Read just before the click, so the move falls in this second or the next.
        const QDateTime now = QDateTime::currentDateTime();
        for (const QString& name : row.names) {
            for (const QDateTime& second : {now, now.addSecs(1)}) {
                temporary_file(QStringLiteral("utility/data/") + name + QLatin1Char('.') +
                                   second.toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                                   QStringLiteral(".bak"),
                               "earlier");
            }
        }

        click(QStringLiteral("Generate Key Pair"));

        ASSERT_EQ(fake.messages.size(), 1U) << err->text();
        // The old texts identify the pair set aside by this click; the files made above hold
        // "earlier".
        const QString suffix = kept_suffix(key_name, QStringLiteral("old key"));
        EXPECT_EQ(kept_suffix(digest_name, QStringLiteral("old digest")).toStdString(),
                  suffix.toStdString());
        // The move comes well within a second of `now`, perhaps past a second's boundary.
        QStringList expected;
        // With S as this second's stamp and T as the next one's, the first row accepts S or T and
        // the others accept S-2 or T-2. Counting starts at 2, as the bare stamp is the first name.
        for (const QDateTime& second : {now, now.addSecs(1)}) {
            expected << second.toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                            (row.counted ? QStringLiteral("-2") : QString());
        }
        EXPECT_TRUE(expected.contains(suffix)) << suffix.toStdString();
        for (const QString& name : row.names) {
            // Both earlier files, one for each second, must still be there with their text.
            EXPECT_EQ(kept_texts(name).count(QStringLiteral("earlier")), 2);
        }
    }
}

// The old pair is set aside before the tool is started. A failure at any point after that leaves
// it under its kept names, and no success message appears.
TEST_F(Signing, AFailedKeyPairGenerationEndsTheActionAndKeepsTheOldFiles) {
    struct failing {
        const char* what;
        QString espsecure;  // empty: no espsecure anywhere
        // Runs that were started, the failing one included; a tool that is not found starts none.
        size_t runs;
        const char* report;
    };
    // Put in front of the normal script, this line ends the named subcommand with status 3 and
    // lets the other through. In the digest row the key run therefore succeeds first, which makes
    // two runs.
    const QString fail_on = QStringLiteral("[ \"$1\" = %1 ] && exit 3\n");
    for (const failing& row :
         {failing{"key run", fail_on.arg("generate_signing_key") + ESPSECURE, 1, "exit status 3"},
          failing{"digest run", fail_on.arg("digest_sbv2_public_key") + ESPSECURE, 2,
                  "exit status 3"},
          failing{"tool missing", QString(), 0, "was not found"}}) {
        SCOPED_TRACE(row.what);
        QDir(folders.data_folder).removeRecursively();
        QDir().mkpath(folders.data_folder);
        fake.messages.clear();
        temporary_file(QStringLiteral("utility/data/secure_boot_signing_key.pem"), "old key");
        temporary_file(QStringLiteral("utility/data/digest.bin"), "old digest");
        // Takes away the script of the row before, so the last row really has no espsecure to
        // find.
        QFile::remove(QDir(folders.dependency_folder).filePath(QStringLiteral("espsecure")));
        if (!row.espsecure.isEmpty()) {
            write_tool(QStringLiteral("espsecure"), row.espsecure);
        }
        // Recorded calls pile up over the rows, so each row is judged by the difference.
        const size_t calls_before = tools->calls().size();

        click(QStringLiteral("Generate Key Pair"));

        EXPECT_EQ(tools->calls().size() - calls_before, row.runs);
        EXPECT_TRUE(fake.messages.empty());
        EXPECT_NE(err->text().find(row.report), std::string::npos) << err->text();
        // The old files are not moved back after a failure; each is found once under a kept name
        // with its old text.
        EXPECT_EQ(kept_texts(QStringLiteral("secure_boot_signing_key.pem")),
                  QStringList{"old key"});
        EXPECT_EQ(kept_texts(QStringLiteral("digest.bin")), QStringList{"old digest"});
    }
}

#ifndef _WIN32
TEST_F(Signing, AKeyThatCannotBeMovedAsideEndsTheActionBeforeAnyRun) {
    // A data folder so deep that the key's path fits the system's limit and its kept name does
    // not: the move fails even for root, who may write anywhere.
    QString folder = temporary->filePath(QStringLiteral("deep"));
    const QString key_name = QStringLiteral("/data/secure_boot_signing_key.pem");
    // Makes the key's full path PATH_MAX - 10 characters long. A kept name adds at least 20: a
    // dot, 15 for the stamp and 4 for ".bak". With a PATH_MAX of 4096 that is 4086 for the key,
    // which fits, and 4106 for the kept name, which does not.
    const int target = PATH_MAX - 10 - static_cast<int>(key_name.size());
    // Builds the depth from folder names of at most 200 characters, since file systems commonly
    // limit a single name to 255 bytes. The 1 taken off is for the slash.
    while (folder.size() < target) {
        folder += QLatin1Char('/') +
                  QString(std::min<qsizetype>(200, target - folder.size() - 1), QLatin1Char('d'));
    }
    move_program_folder(folder + QStringLiteral("/bin"));
    // With a working tool in the new place, an empty call list shows that the action stopped by
    // itself and not that espsecure was missing.
    write_tool(QStringLiteral("espsecure"), ESPSECURE);
    QFile old_key(key());
    ASSERT_TRUE(old_key.open(QIODevice::WriteOnly)) << key().size();
    old_key.write("old key");
    old_key.close();

    click(QStringLiteral("Generate Key Pair"));

    // The failed move must end the action before espsecure runs, as a new key would otherwise be
    // written over the old one.
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_TRUE(fake.messages.empty());
    EXPECT_NE(err->text().find("could not be moved aside"), std::string::npos) << err->text();
    EXPECT_NE(err->text().find(key().toStdString()), std::string::npos);
    EXPECT_EQ(read_file(key()), QStringLiteral("old key"));
}
#endif

struct signing_case {
    const char* name;
    const char* picked;  // below the temporary folder
    // Also below the temporary folder: where the signed image is expected.
    const char* signed_path;
};

void PrintTo(const signing_case& value, std::ostream* os) {
    *os << value.name;
}

class SignBinary : public Signing, public ::testing::WithParamInterface<signing_case> {};

// The fixture copies its eighth argument to its seventh, which for this command line are the
// picked image and the signed path. The text found at the signed path therefore shows that both
// arguments stood in the right place.
TEST_P(SignBinary, SignsThePickedImageIntoTheSignedPathWithoutAPort) {
    const QString picked = temporary_file(QString::fromUtf8(GetParam().picked), "image data");
    const QString signed_path = temporary->filePath(QString::fromUtf8(GetParam().signed_path));
    // Queued as the answer of the file picker that the click opens.
    fake.picks.push_back(picked);

    click(QStringLiteral("Sign Binary File"));

    ASSERT_EQ(fake.pick_requests.size(), 1U);
    // The picker starts in the data folder, wherever the image itself lies.
    EXPECT_EQ(fake.pick_requests[0].folder, folders.data_folder);
    EXPECT_EQ(fake.pick_requests[0].filter, QStringLiteral("Binary Files (*.bin)"));
    const QStringList run{"espsecure", "sign_data", "--version", "2",   "--keyfile",
                          key(),       "--output",  signed_path, picked};
    EXPECT_EQ(tools->command_lines(), std::vector<QStringList>{run}) << err->text();
    EXPECT_EQ(read_file(signed_path), QStringLiteral("image data"));
    const auto lines = out->lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], picked.toStdString());
    // Searched for and not compared whole, because the line holds the exit status as well as the
    // command line.
    EXPECT_NE(lines[1].find(run.join(' ').toStdString()), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("exit status 0"), std::string::npos) << lines[1];
    ASSERT_EQ(fake.messages.size(), 1U);
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Sign Binary File"));
    EXPECT_EQ(fake.messages[0].text, QStringLiteral("File signed successfully at: ") + signed_path);
    EXPECT_TRUE(fake.waited_for.empty()) << "a port selection window opened";
}

// A final ".bin" in lower case is cut before "_signed.bin" is added; any other name is kept whole.
// So "app.bin" gives "app_signed.bin", while "APP.BIN" gives "APP.BIN_signed.bin". Only the end of
// the path counts: "builds.bin/app" keeps its folder and becomes "builds.bin/app_signed.bin".
INSTANTIATE_TEST_SUITE_P(
    Paths, SignBinary,
    ::testing::Values(
        signing_case{"Plain", "app.bin", "app_signed.bin"},
        signing_case{"FolderHoldingBin", "builds.bin/app.bin", "builds.bin/app_signed.bin"},
        signing_case{"FolderHoldingBinNameWithout", "builds.bin/app", "builds.bin/app_signed.bin"},
        signing_case{"UpperCaseBin", "APP.BIN", "APP.BIN_signed.bin"},
        signing_case{"SignedAgain", "app_signed.bin", "app_signed_signed.bin"},
        signing_case{"BinInside", "app.bin.old", "app.bin.old_signed.bin"},
        signing_case{"Blanks", "my images/app v2.bin", "my images/app v2_signed.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

// No pick is queued, which stands for a picker closed without a choice. Even the line with the
// picked path must not be written then.
TEST_F(Signing, ACancelledPickerEndsTheSigningBeforeAnythingIsLoggedOrRun) {
    click(QStringLiteral("Sign Binary File"));
    EXPECT_EQ(fake.pick_requests.size(), 1U);
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_TRUE(out->lines().empty());
    EXPECT_TRUE(fake.messages.empty());
}

TEST_F(Signing, AFailedSigningRunShowsNoMessage) {
    // Replaces the script from SetUp with one that just fails.
    write_tool(QStringLiteral("espsecure"), exit_with(1));
    const QString picked = temporary_file(QStringLiteral("app.bin"), "image data");
    fake.picks.push_back(picked);
    click(QStringLiteral("Sign Binary File"));
    EXPECT_EQ(tools->calls().size(), 1U);
    // The picked path is logged before the run, so it is there even though the run fails; the line
    // with the command and its exit status is not.
    EXPECT_EQ(out->lines(), std::vector<std::string>{picked.toStdString()});
    EXPECT_TRUE(fake.messages.empty());
    EXPECT_NE(err->text().find("\"espsecure\" ended with exit status 1"), std::string::npos)
        << err->text();
}

}  // namespace
