// The runs each operation makes on a board: every esptool run at the baud
// chosen, not only the write; and the board's state read only where the
// safety rules need it (before the plan, just before the first burn, after
// the burns, once at the end), never twice for one moment.

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QSet>

#include "core/cancel_token.h"
#include "core/operations/operation.h"
#include "tests/support/board_test.h"
#include "tests/support/cli_process.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_boards.h"

namespace skarvel {
namespace {

const QString kCli = QStringLiteral(SKARVEL_CLI_PATH);

class Connections : public ::testing::Test {
  protected:
    int cli(const QStringList& args, QString* out) {
        return testing::run_cli(kCli, tree_, args, out);
    }

    testing::SimBoards sim_;
    testing::TempTree tree_;
};

// (operation, its arguments, the state reads it makes: two runs each,
// get-security-info and espefuse's summary; the images espsecure encrypts,
// and in how many starts of it)
TEST_F(Connections, EachRunOnTheBoardTakesTheBaudAndTheStateIsReadOnlyWhereNeeded) {
    const QString build = tree_.path("build");
    sim_.control({"sample-firmware", "--output", build, "--chip", "esp32c3"});
    const struct {
        const char* name;
        QStringList args;
        int state_reads;
        int encryptions;
        int espsecure_starts;
    } cases[] = {
        // Before the plan, before the first burn, after the burns, at the
        // end; the offline copies, made in one start of espsecure (the new
        // key takes another), are the verify's expected ciphertext too.
        {"full", {"full", "--key-per-board", tree_.mkdir("keys"), "--build-dir", build, "--yes"},
         4, 4, 2},
        // Without an end step of its own, the record's read is the end; with
        // no copies made, the verify encrypts each image itself.
        {"encrypt_flash",
         {"encrypt_flash", "--key-per-board", tree_.mkdir("keys2"), "--build-dir", build, "--yes"},
         4, 4, 4},
        // Nothing burned: the state shown, read once.
        {"chip_info", {"chip_info"}, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString port = QStringLiteral("SIM-%1").arg(c.name);
        sim_.create(port, "esp32c3");
        const qsizetype offline = sim_.offline_history().size();
        const qsizetype recorded = sim_.environment().size();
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
        QSet<qint64> starts;
        for (const QJsonObject& run : sim_.environment().mid(recorded)) {
            if (run["tool"].toString() == "espsecure") {
                starts.insert(run["pid"].toInteger());
            }
        }
        EXPECT_EQ(starts.size(), c.espsecure_starts) << out;
    }
}

// Where each run of an operation connects: its first run resets, and so
// does the first esptool run after a burn and the first run after the
// firmware was started; every other run talks to the stub the run before it
// left. The simulated chip agrees: as many resets as runs that reset. One
// board goes through the full process, an update with its own copies (made
// in its folder beside the images, checked against the images above it),
// a read of its chip and of its status.
TEST_F(Connections, EachOperationResetsOnlyWhereTheRulesSay) {
    const QString build = tree_.path("build");
    sim_.control({"sample-firmware", "--output", build, "--chip", "esp32c3"});
    sim_.create("SIM-RULES", "esp32c3");
    const QStringList board{"-p", "SIM-RULES", "--chip", "esp32c3", "--baud", "460800"};
    const QStringList prepared{"--key-per-board", tree_.mkdir("keys"), "--build-dir", build,
                               "--yes", "--no-boot-watch"};
    const struct {
        const char* name;
        QStringList args;
        int resets;
    } operations[] = {
        // At the start, after the burns, and for the state read at the end.
        {"full", QStringList{"full"} + board + prepared, 3},
        {"flash", QStringList{"flash"} + board + prepared, 1},
        {"chip_info", QStringList{"chip_info"} + board, 1},
        // Its two reads share one connection too.
        {"status", QStringList{"status"} + board, 1},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        const qsizetype from = sim_.history("SIM-RULES").size();
        sim_.control({"link-reset", "SIM-RULES"});
        QString out;
        ASSERT_EQ(cli(operation.args, &out), 0) << out;
        bool first = true;
        bool burned = false;   // an eFuse burned since the last esptool connect
        bool started = false;  // the firmware runs: no stub to talk to
        int resets = 0;
        for (const QStringList& run : sim_.history("SIM-RULES").mid(from)) {
            const bool esptool = run.first() == "esptool";
            const bool must_reset = first || started || (esptool && burned);
            const qsizetype before = run.indexOf("--before");
            const bool reuses = before > 0 && run.value(before + 1) == "no-reset-no-sync";
            EXPECT_EQ(reuses, !must_reset) << run.join(' ');
            resets += reuses ? 0 : 1;
            first = false;
            if (esptool) {
                burned = false;
                started = run.value(run.indexOf("--after") + 1) == "hard-reset";
            } else {
                burned = burned || run.contains("burn-key") || run.contains("burn-efuse");
                started = false;
            }
        }
        EXPECT_EQ(resets, operation.resets);
        EXPECT_EQ(sim_.show("SIM-RULES")["link"].toObject()["resets"].toInt(), resets);
        EXPECT_TRUE(sim_.boots("SIM-RULES").first) << sim_.boots("SIM-RULES").second;
        // Where it ends in the bootloader, it says so.
        EXPECT_EQ(out.contains("is left in its bootloader"),
                  sim_.show("SIM-RULES")["link"].toObject()["running"].toString() != "app")
            << out;
    }
}

// The chip restarts on its own between the write and its verify (a
// watchdog): the verify finds no stub, connects anew (said once), and
// proves the write; nothing is taken for done without that proof.
TEST_F(Connections, AStubLostBetweenTheWriteAndItsVerifyIsReplaced) {
    const QString build = tree_.path("build");
    sim_.control({"sample-firmware", "--output", build, "--chip", "esp32c3"});
    sim_.create("SIM-LOST", "esp32c3");
    sim_.control({"fault", "SIM-LOST", "restart", "--command", "verify-flash"});
    QString out;
    ASSERT_EQ(cli({"encrypt_flash", "-p", "SIM-LOST", "--chip", "esp32c3", "--key-per-board",
                   tree_.mkdir("keys"), "--build-dir", build, "--baud", "460800", "--yes",
                   "--no-boot-watch"},
                  &out),
              0)
        << out;
    EXPECT_EQ(out.count("connecting to it anew"), 1) << out;
    EXPECT_TRUE(out.contains("OK: every image in flash is what")) << out;
    QList<QStringList> verifies;
    for (const QStringList& run : sim_.history("SIM-LOST")) {
        if (run.contains("verify-flash")) {
            verifies << run;
        }
    }
    ASSERT_EQ(verifies.size(), 2);
    EXPECT_TRUE(verifies[0].contains("no-reset-no-sync"));
    EXPECT_FALSE(verifies[1].contains("no-reset-no-sync"));
    EXPECT_TRUE(sim_.boots("SIM-LOST").first) << sim_.boots("SIM-LOST").second;
}

// A kept connection that breaks while the question is open: the board
// reset by hand (unplugged and plugged back), another board plugged in, or
// the board gone. Each is recognised: the first connects anew and goes on
// (said once), the others stop before any burn, never taken for a success
// or for a board without a key.
TEST_F(Connections, AKeptConnectionThatBreaksIsRecognised) {
    const testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.4");
    const QStringList swapped{"create", "--port", "SIM-BREAK", "--chip", "esp32c3", "--replace",
                              "--mac", "48:27:e2:00:00:99"};
    const struct {
        const char* name;
        const char* operation;
        QList<QStringList> fault;  // simulator commands run at the question
        bool success;
        const char* said;
        bool silent = false;  // nothing answers any more: the baud hint is given
    } cases[] = {
        {"reset by hand",
         "burn_key",
         {{"fault", "SIM-BREAK", "unplug"}, {"fault", "SIM-BREAK", "none"}},
         true,
         "The board did not answer on the connection its last run kept open: connecting to it "
         "anew."},
        {"another board plugged in", "burn_key", {swapped}, false,
         "is not the one this operation began with"},
        {"unplugged", "burn_key", {{"fault", "SIM-BREAK", "unplug"}}, false,
         "could not be read again", true},
        // An erase that finds no stub is not run again on whatever board is
        // there: the board is read first.
        {"another board plugged in before an erase", "erase_flash", {swapped}, false,
         "is not the one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.create("SIM-BREAK", "esp32c3");
        const testing::ArduinoBuild build(tree_, QStringLiteral("build-%1").arg(c.name), 1,
                                          "esp32c3");
        OperationParams params = testing::operation_params(
            "SIM-BREAK", "esp32c3", tree_.write("keys/break.bin", testing::test_key(9)),
            build.set);
        params.baud = "460800";
        testing::Log log;
        qsizetype asked = 0;  // the runs before the question was answered
        OperationContext context{log.sink(), nullptr, [&](const Plan&) {
                                     for (const QStringList& command : c.fault) {
                                         sim_.control(command);
                                     }
                                     asked = sim_.history("SIM-BREAK").size();
                                     return true;
                                 }};
        const OperationResult result = run_operation(c.operation, params, context);
        EXPECT_EQ(result.success, c.success) << result.message.toStdString() << "\n"
                                             << log.dump();
        EXPECT_TRUE(result.message.contains(c.said) || log.find(c.said) >= 0)
            << result.message.toStdString() << "\n" << log.dump();
        EXPECT_LE(log.lines.filter("connecting to it anew").size(), 1) << log.dump();
        // One silent attempt on the kept connection, then none: the rest of
        // the operation connects as the tools do by default.
        qsizetype reused = 0;
        for (const QStringList& run : sim_.history("SIM-BREAK").mid(asked)) {
            reused += run.contains("no-reset-no-sync") ? 1 : 0;
        }
        EXPECT_EQ(reused, 1);
        EXPECT_EQ(log.lines.filter("Nothing answered at 460800 baud").size(), c.silent ? 1 : 0)
            << log.dump();
        if (!c.success) {
            EXPECT_TRUE(sim_.burns("SIM-BREAK").isEmpty());
            // Nothing that changes a board ran on a connection made anew;
            // the erase tried only the kept one, which nothing answered.
            qsizetype tried = 0;
            for (const QStringList& run : sim_.history("SIM-BREAK")) {
                EXPECT_FALSE(run.contains("erase-flash") && !run.contains("no-reset-no-sync"))
                    << run.join(' ');
                tried += run.contains("erase-flash") ? 1 : 0;
            }
            EXPECT_EQ(tried, QLatin1String(c.operation) == "erase_flash" ? 1 : 0);
        }
        sim_.control({"fault", "SIM-BREAK", "none"});
        sim_.control({"remove", "SIM-BREAK"});
    }
}

// However an operation ends (declined, cancelled at the question, a tool
// that dies, one that hangs until its time is up), the log says the board
// is left in its bootloader exactly when the simulated chip is not running
// its firmware: a kept stub is never left behind unsaid.
TEST_F(Connections, EveryEndingSaysWhereItLeftTheBoard) {
    const testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.05");
    const struct {
        const char* name;
        QStringList fault;  // set at the question
        bool accept;
        bool cancel;
        const char* said;
    } cases[] = {
        {"declined", {}, false, false, "Not confirmed"},
        {"cancelled at the question", {}, true, true, "CANCELLED"},
        {"the verify dies", {"die", "--command", "verify-flash"}, true, false, "verify"},
        {"the verify hangs", {"hang", "--command", "verify-flash"}, true, false, "verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.create("SIM-END", "esp32c3");
        const testing::ArduinoBuild build(tree_, QStringLiteral("build-%1").arg(c.name), 1,
                                          "esp32c3");
        OperationParams params = testing::operation_params(
            "SIM-END", "esp32c3", tree_.write("keys/end.bin", testing::test_key(4)), build.set);
        params.baud = "460800";
        testing::Log log;
        CancelToken cancel;
        OperationContext context{log.sink(), &cancel, [&](const Plan&) {
                                     if (!c.fault.isEmpty()) {
                                         sim_.control(QStringList{"fault", "SIM-END"} + c.fault);
                                     }
                                     if (c.cancel) {
                                         cancel.request();
                                     }
                                     return c.accept;
                                 }};
        const OperationResult result = run_operation("encrypt_flash", params, context);
        EXPECT_FALSE(result.success) << log.dump();
        EXPECT_TRUE(result.message.contains(c.said, Qt::CaseInsensitive) ||
                    log.find(c.said) >= 0)
            << result.message.toStdString() << "\n" << log.dump();
        const QString running = sim_.show("SIM-END")["link"].toObject()["running"].toString();
        EXPECT_EQ(log.lines.filter("is left in its bootloader").size(), running == "app" ? 0 : 1)
            << running.toStdString() << "\n" << log.dump();
        sim_.control({"fault", "SIM-END", "none"});
        sim_.control({"remove", "SIM-END"});
    }
}

}  // namespace
}  // namespace skarvel
