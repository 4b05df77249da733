// --dry-run on every sub-command, on simulated boards: the plan with its
// command lines and eFuse changes, exit 0 when it would go ahead and 1 with
// the reason when it would be refused, and nothing written anywhere: the
// simulator's record of tool runs holds read-only commands only, the key
// and firmware folders are unchanged, the ledger records nothing.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>

#include "tests/support/qt_print.h"
#include "tests/support/sim_boards.h"

namespace skarvel {
namespace {

// The tests start the real command-line program as a separate process. The build has to define the
// macro as a string literal, since QStringLiteral works on nothing else.
const QString kCli = QStringLiteral(SKARVEL_CLI_PATH);

// Every file under `folder` with the SHA-256 of its bytes.
QMap<QString, QByteArray> snapshot(const QString& folder) {
    QMap<QString, QByteArray> files;
    // Hidden files and subfolders are included, so a dot file or a temporary file deep in the tree
    // also shows up as a change. Folders themselves are not listed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // Hashing the content catches a rewrite that keeps the name and size. A file that cannot
        // be opened still gets an entry, with a fixed mark, so it does not drop out of the
        // comparison.
        files[path] = file.open(QIODevice::ReadOnly)
                          ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                          : QByteArray("unreadable");
    }
    return files;
}

// The sub-commands of the device tools that change a board or write a file.
bool writes(const QStringList& run) {
    // Hyphen and underscore spellings are both listed, so the check does not depend on which one
    // the program uses. The encrypt commands are here because they write files, although they do
    // not touch a board. A new writing command has to be added, or the tests will not notice it.
    static const QStringList writing{"write-flash", "write_flash",   "erase-flash",
                                     "erase_flash", "erase-region",  "burn-key",
                                     "burn_key",    "burn-efuse",    "burn_efuse",
                                     "burn-bit",    "write-protect-efuse", "read-protect-efuse",
                                     "encrypt-flash-data", "encrypt_flash_data"};
    for (const QString& arg : run) {
        // The sub-command can follow options such as the chip or port, so each argument is looked
        // at. The whole argument must match: a path that merely contains write-flash does not
        // count.
        if (writing.contains(arg)) {
            return true;
        }
    }
    return false;
}

// A key of 32 distinct bytes (AES-XTS refuses two equal halves).
QByteArray key_bytes(char seed) {
    QByteArray key;
    // For seed 1 the bytes run from 37 to 68. The first half is 37 to 52 and the second 53 to 68,
    // so the halves differ.
    for (char i = 0; i < 32; ++i) {
        key.append(char(seed * 37 + i));
    }
    return key;
}

// GoogleTest builds a new fixture for each test, so both start from the same two boards, key file
// and sample firmware, with no ledger file.
class DryRun : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_.create("SIM-A", "esp32c3");  // blank
        sim_.create("SIM-E", "esp32c3");  // encrypted with key.bin
        keys_ = tree_.mkdir("keys");
        build_ = tree_.path("build");
        sim_.control({"sample-firmware", "--output", build_, "--chip", "esp32c3"});
        // The key file has to exist before the next step, which burns its content into SIM-E. The
        // same file then serves as the matching key for the encrypted board and as a spare key for
        // the blank one.
        key_ = tree_.write("keys/key.bin", key_bytes(1));
        sim_.burn_state("SIM-E", "half-burned", key_);
        // The burned key alone leaves the board half done. Setting the count to 1, an odd number
        // of bits, is what turns encryption on.
        sim_.set_efuse("SIM-E", "SPI_BOOT_CRYPT_CNT", 1);
        // Only the path is chosen here; no file is made. That is why the existence of the file
        // later shows whether a dry run created it.
        ledger_ = tree_.path("ledger.sqlite");
    }

    struct Run {
        int status = -1;
        QString out;
    };
    Run cli(QStringList args) {
        // The flag is added here and not by the callers, so no test in this fixture can start a
        // real operation by leaving it out.
        args << "--dry-run";
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the program at a ledger inside the temporary tree instead of the one belonging to
        // whoever runs the tests.
        env.insert("SKARVEL_LEDGER", ledger_);
        process.setProcessEnvironment(env);
        // A file written under a relative path would land in the tree too, where the snapshot sees
        // it.
        process.setWorkingDirectory(tree_.path());
        process.start(kCli, args);
        // With its input closed, a program that asks a question reads end of file at once instead
        // of waiting for an answer until the time limit.
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(120000));
        // Both streams are joined, standard output first, so a test can look for a text without
        // knowing which stream carries it. The order between the two streams is lost.
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()) +
                                        QString::fromUtf8(process.readAllStandardError())};
    }

    testing::TempTree tree_;
    testing::SimBoards sim_;
    QString keys_;
    QString build_;
    QString key_;
    QString ledger_;
};

TEST_F(DryRun, EveryOperationShowsItsPlanAndWritesNothing) {
    const QStringList images{"--build-dir", build_, "--chip", "esp32c3"};
    // The cases share the same two boards and are not isolated from each other. This works only
    // because a dry run changes nothing: SIM-A must still be blank when the later cases reach it.
    // The expected texts are fragments that may appear anywhere in the output, in any order.
    const struct {
        const char* name;
        QStringList args;
        int status;
        QStringList says;
    } cases[] = {
        {"full, a new key for a blank board",
         QStringList{"full", "-p", "SIM-A", "-k", keys_ + "/new.bin", "--new-key"} + images, 0,
         {"Key file: " + keys_ + "/new.bin (a new key, made by this run)",
          "burn-key BLOCK_KEY0 " + keys_ + "/new.bin XTS_AES_128_KEY",
          "eFuse SPI_BOOT_CRYPT_CNT: 0b000 -> 0b001", "The question before it runs:",
          "Dry run: it would go ahead"}},
        {"encrypt_flash burns only because the board has no key",
         QStringList{"encrypt_flash", "-p", "SIM-A", "-k", key_} + images, 0,
         {"because the board has no key yet", "(SHA-256 ", "write-flash", "--encrypt"}},
        {"burn_key", QStringList{"burn_key", "-p", "SIM-A", "-k", key_, "--chip", "esp32c3"}, 0,
         {"eFuse BLOCK_KEY0: empty -> key SHA-256 ", "Continue?"}},
        {"burn_key closing download mode over empty flash is refused",
         QStringList{"burn_key", "-p", "SIM-A", "-k", key_, "--chip", "esp32c3",
                     "--disable-uart-download"},
         1,
         {"Dry run: it would be refused.", "Nothing will be done."}},
        {"flash_plain", QStringList{"flash_plain", "-p", "SIM-A"} + images, 0,
         {"write-flash", "Dry run: it would go ahead"}},
        {"encrypt makes no copies", QStringList{"encrypt", "-k", key_} + images, 0,
         {"encrypt-flash-data", ".enc.bin"}},
        {"generate_key makes no key", QStringList{"generate_key", "-k", keys_ + "/made.bin"}, 0,
         {"Generate a new key at " + keys_ + "/made.bin"}},
        {"erase_flash", QStringList{"erase_flash", "-p", "SIM-A", "--chip", "esp32c3"}, 0,
         {"erase-flash", "This erases the whole flash"}},
        {"chip_info", QStringList{"chip_info", "-p", "SIM-A", "--chip", "esp32c3"}, 0,
         {"chip-id"}},
        {"full without a key, not asked to make one",
         QStringList{"full", "-p", "SIM-A", "-k", keys_ + "/none.bin"} + images, 1,
         {"Dry run: it would be refused."}},
        {"plaintext for an encrypted board", QStringList{"flash_plain", "-p", "SIM-E"} + images,
         1, {"Dry run: it would be refused. Flash encryption is enabled on this chip"}},
        {"an encrypted board, its key given",
         QStringList{"encrypt_flash", "-p", "SIM-E", "-k", key_} + images, 0,
         {"Dry run: it would go ahead"}},
    };
    // Taken after the set-up has made its files, so only what the program does is compared.
    const auto before = snapshot(tree_.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = cli(c.args);
        EXPECT_EQ(run.status, c.status) << run.out;
        for (const QString& said : c.says) {
            EXPECT_TRUE(run.out.contains(said)) << said << "\n" << run.out;
        }
        // The line break ties the match to the start of a line, so the word inside a sentence of
        // the plan does no harm.
        EXPECT_FALSE(run.out.contains("\nSuccess:")) << run.out;
    }
    // Nothing written: no writing tool ran, no file changed, the ledger was
    // not even made.
    for (const QString& port : {QStringLiteral("SIM-A"), QStringLiteral("SIM-E")}) {
        // Runs are recorded per board. The history also holds the set-up's time, and read-only
        // queries in it are fine: a plan may ask the board for its state.
        for (const QStringList& run : sim_.history(port)) {
            EXPECT_FALSE(writes(run)) << run.join(' ');
        }
    }
    // Work without a port, such as encrypting files, appears in no board's history and has to be
    // checked separately.
    for (const QStringList& run : sim_.offline_history()) {
        EXPECT_FALSE(writes(run)) << run.join(' ');
    }
    // The simulator's state is not the user's files.
    const auto users_files = [this](QMap<QString, QByteArray> files) {
        files.removeIf([this](const auto& file) { return file.key().startsWith(sim_.dir()); });
        return files;
    };
    EXPECT_EQ(users_files(snapshot(tree_.path())), users_files(before));
    // Checked before the listing below, so that the listing cannot influence the answer.
    EXPECT_FALSE(QFile::exists(ledger_));
    const Run list = cli({"ledger", "list"});
    EXPECT_EQ(list.status, 0) << list.out;
    // The leading line break matters: without it, a count such as 10 board(s) would match as well.
    EXPECT_TRUE(list.out.contains("\n0 board(s) in ")) << list.out;
}

TEST_F(DryRun, LedgerCommandsSayWhatTheyWouldDo) {
    const QString csv = tree_.path("boards.csv");
    // An empty ledger is no reason to refuse: the plan names the count and the target file, and
    // the exit status is 0.
    Run run = cli({"ledger", "export", "--csv", csv});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.out.contains("Dry run: 0 board(s) would be written to " + csv)) << run.out;
    EXPECT_FALSE(QFile::exists(csv));
    const QString backup = tree_.path("backup");
    run = cli({"ledger", "backup-keys", backup});
    EXPECT_EQ(run.status, 0) << run.out;
    // Not even the target folder may be made.
    EXPECT_FALSE(QFile::exists(backup));
    run = cli({"ledger", "release", "02:00:00:00:00:01"});
    EXPECT_EQ(run.status, 1) << run.out;  // as the real command: no such board
    EXPECT_TRUE(run.out.contains("the ledger has no board 02:00:00:00:00:01")) << run.out;
}

}  // namespace
}  // namespace skarvel
