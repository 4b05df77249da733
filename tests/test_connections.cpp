// The runs each operation makes on a board: every esptool run at the baud
// chosen, not only the write; and the board's state read only where the
// safety rules need it (before the plan, just before the first burn, after
// the burns, once at the end), never twice for one moment.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "tests/support/qt_print.h"
#include "tests/support/sim_boards.h"

namespace skarvel {
namespace {

const QString kCli = QStringLiteral(SKARVEL_CLI_PATH);

class Connections : public ::testing::Test {
  protected:
    int cli(const QStringList& args, QString* out) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SKARVEL_LEDGER", tree_.path("ledger.sqlite"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(tree_.path());
        process.start(kCli, args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(120000));
        *out = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return process.exitCode();
    }

    testing::SimBoards sim_;
    testing::TempTree tree_;
};

// (operation, its arguments, the state reads it makes: two runs each,
// get-security-info and espefuse's summary; the images espsecure encrypts)
TEST_F(Connections, EachRunOnTheBoardTakesTheBaudAndTheStateIsReadOnlyWhereNeeded) {
    const QString build = tree_.path("build");
    sim_.control({"sample-firmware", "--output", build, "--chip", "esp32c3"});
    const struct {
        const char* name;
        QStringList args;
        int state_reads;
        int encryptions;
    } cases[] = {
        // Before the plan, before the first burn, after the burns, at the
        // end; the offline copies are the verify's expected ciphertext too.
        {"full", {"full", "--key-per-board", tree_.mkdir("keys"), "--build-dir", build, "--yes"},
         4, 4},
        // Without an end step of its own, the record's read is the end; with
        // no copies made, the verify encrypts each image itself.
        {"encrypt_flash",
         {"encrypt_flash", "--key-per-board", tree_.mkdir("keys2"), "--build-dir", build, "--yes"},
         4, 4},
        // Nothing burned: the state shown, read once.
        {"chip_info", {"chip_info"}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString port = QStringLiteral("SIM-%1").arg(c.name);
        sim_.create(port, "esp32c3");
        const qsizetype offline = sim_.offline_history().size();
        QString out;
        const int status = cli(QStringList{c.args.first(), "-p", port, "--chip", "esp32c3",
                                           "--baud", "460800", "--no-boot-watch"} +
                                   c.args.mid(1),
                               &out);
        ASSERT_EQ(status, 0) << out;
        int reads = 0;
        for (const QStringList& run : sim_.history(port)) {
            if (run.first() == "esptool") {
                const qsizetype baud = run.indexOf("--baud");
                EXPECT_TRUE(baud > 0 && run.value(baud + 1) == "460800") << run.join(' ');
            }
            reads += run.contains("get-security-info") ? 1 : 0;
        }
        EXPECT_EQ(reads, c.state_reads) << out;
        qsizetype encryptions = 0;
        for (const QStringList& run : sim_.offline_history().mid(offline)) {
            encryptions += run.contains("encrypt-flash-data") ? 1 : 0;
        }
        EXPECT_EQ(encryptions, c.encryptions) << out;
    }
}

}  // namespace
}  // namespace skarvel
