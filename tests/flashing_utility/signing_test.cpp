// Secure boot signing: the key pair and signed images, against a fixture espsecure that writes
// the files it is asked for.

#include <QDir>
#include <QFile>

#include "state.h"
#include "utility_test_support.h"
#include "utils.h"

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

QString read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed()
                                          : QStringLiteral("<missing>");
}

class Signing : public main_window_test {
  protected:
    void SetUp() override {
        main_window_test::SetUp();
        write_tool(QStringLiteral("espsecure"), ESPSECURE);
    }

    QString key() const { return QDir(DATA_FOLDER).filePath("secure_boot_signing_key.pem"); }
    QString digest() const { return QDir(DATA_FOLDER).filePath("digest.bin"); }
    std::vector<QStringList> key_pair_runs() const {
        return {
            {"espsecure", "generate_signing_key", "--version", "1", "--scheme", "ecdsa256", key()},
            {"espsecure", "digest_sbv2_public_key", "--keyfile", key(), "--output", digest()}};
    }
};

TEST_F(Signing, KeyPairReplacesKeyAndDigestWithoutAPort) {
    temporary_file(QStringLiteral("utility/data/secure_boot_signing_key.pem"), "old key");
    temporary_file(QStringLiteral("utility/data/digest.bin"), "old digest");

    click(QStringLiteral("Generate Key Pair"));

    EXPECT_EQ(tools->command_lines(), key_pair_runs()) << err->text();
    EXPECT_EQ(read_file(key()), QStringLiteral("key from call 0"));
    EXPECT_EQ(read_file(digest()), QStringLiteral("digest of key from call 0"));
    ASSERT_EQ(fake.messages.size(), 1U);
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Binary Signing"));
    EXPECT_EQ(
        fake.messages[0].text,
        QStringLiteral("Public and Private keys generated successfully in folder: ") + DATA_FOLDER);
    EXPECT_TRUE(out->lines().empty());

    click(QStringLiteral("Generate Key Pair"));
    EXPECT_EQ(read_file(key()), QStringLiteral("key from call 2"));
    EXPECT_EQ(read_file(digest()), QStringLiteral("digest of key from call 2"));
    EXPECT_EQ(fake.messages.size(), 2U);
    EXPECT_TRUE(fake.waited_for.empty()) << "a port selection window opened";
    EXPECT_EQ(state_text(KEY_COM_PORT), std::nullopt);
}

class KeyPairUndeletable : public Signing, public ::testing::WithParamInterface<const char*> {};

TEST_P(KeyPairUndeletable, EndsTheActionBeforeAnyRun) {
    const QString name = QString::fromUtf8(GetParam());
    // A folder with content in place of the file: no one, not even root, can delete it as a file.
    temporary_file(QStringLiteral("utility/data/") + name + QStringLiteral("/inside"), "x");

    click(QStringLiteral("Generate Key Pair"));

    EXPECT_TRUE(tools->calls().empty());
    EXPECT_TRUE(fake.messages.empty());
    EXPECT_NE(err->text().find("could not be deleted"), std::string::npos) << err->text();
    EXPECT_NE(err->text().find(QDir(DATA_FOLDER).filePath(name).toStdString()), std::string::npos)
        << err->text();
}

INSTANTIATE_TEST_SUITE_P(Files, KeyPairUndeletable,
                         ::testing::Values("secure_boot_signing_key.pem", "digest.bin"));

TEST_F(Signing, AFailedKeyRunEndsTheActionAndTheOldFilesStayDeleted) {
    struct failing {
        const char* command;
        size_t runs;
    };
    for (const failing& row :
         {failing{"generate_signing_key", 1}, failing{"digest_sbv2_public_key", 2}}) {
        SCOPED_TRACE(row.command);
        QDir(temporary->filePath(QStringLiteral("calls"))).removeRecursively();
        QDir().mkpath(temporary->filePath(QStringLiteral("calls")));
        fake.messages.clear();
        temporary_file(QStringLiteral("utility/data/secure_boot_signing_key.pem"), "old key");
        temporary_file(QStringLiteral("utility/data/digest.bin"), "old digest");
        write_tool(QStringLiteral("espsecure"),
                   QStringLiteral("[ \"$1\" = %1 ] && exit 3\n").arg(row.command) + ESPSECURE);

        click(QStringLiteral("Generate Key Pair"));

        EXPECT_EQ(tools->calls().size(), row.runs);
        EXPECT_TRUE(fake.messages.empty());
        EXPECT_NE(read_file(digest()), QStringLiteral("old digest"));
        EXPECT_NE(err->text().find("exit status 3"), std::string::npos) << err->text();
    }
}

struct signing_case {
    const char* name;
    const char* picked;  // below the temporary folder
    const char* signed_path;
};

void PrintTo(const signing_case& value, std::ostream* os) {
    *os << value.name;
}

class SignBinary : public Signing, public ::testing::WithParamInterface<signing_case> {};

TEST_P(SignBinary, SignsThePickedImageIntoTheSignedPathWithoutAPort) {
    const QString picked = temporary_file(QString::fromUtf8(GetParam().picked), "image data");
    const QString signed_path = temporary->filePath(QString::fromUtf8(GetParam().signed_path));
    fake.picks.push_back(picked);

    click(QStringLiteral("Sign Binary File"));

    ASSERT_EQ(fake.pick_requests.size(), 1U);
    EXPECT_EQ(fake.pick_requests[0].folder, DATA_FOLDER);
    EXPECT_EQ(fake.pick_requests[0].filter, QStringLiteral("Binary Files (*.bin)"));
    const QStringList run{"espsecure", "sign_data", "--version", "2",   "--keyfile",
                          key(),       "--output",  signed_path, picked};
    EXPECT_EQ(tools->command_lines(), std::vector<QStringList>{run}) << err->text();
    EXPECT_EQ(read_file(signed_path), QStringLiteral("image data"));
    const auto lines = out->lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], picked.toStdString());
    EXPECT_NE(lines[1].find(run.join(' ').toStdString()), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("exit status 0"), std::string::npos) << lines[1];
    ASSERT_EQ(fake.messages.size(), 1U);
    EXPECT_EQ(fake.messages[0].title, QStringLiteral("Sign Binary File"));
    EXPECT_EQ(fake.messages[0].text, QStringLiteral("File signed successfully at: ") + signed_path);
    EXPECT_TRUE(fake.waited_for.empty()) << "a port selection window opened";
}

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

TEST_F(Signing, ACancelledPickerEndsTheSigningBeforeAnythingIsLoggedOrRun) {
    click(QStringLiteral("Sign Binary File"));
    EXPECT_EQ(fake.pick_requests.size(), 1U);
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_TRUE(out->lines().empty());
    EXPECT_TRUE(fake.messages.empty());
}

TEST_F(Signing, AFailedSigningRunShowsNoMessage) {
    write_tool(QStringLiteral("espsecure"), exit_with(1));
    const QString picked = temporary_file(QStringLiteral("app.bin"), "image data");
    fake.picks.push_back(picked);
    click(QStringLiteral("Sign Binary File"));
    EXPECT_EQ(tools->calls().size(), 1U);
    EXPECT_EQ(out->lines(), std::vector<std::string>{picked.toStdString()});
    EXPECT_TRUE(fake.messages.empty());
    EXPECT_NE(err->text().find("\"espsecure\" ended with exit status 1"), std::string::npos)
        << err->text();
}

}  // namespace
