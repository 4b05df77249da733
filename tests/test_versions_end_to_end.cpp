// The full process on simulated boards with a tool set of each version
// Skarvel speaks (chosen as a folder of packages): the same decisions, the
// same burns, the same board; only the spelling differs.

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include "core/board/efuse_state.h"
#include "core/installs/install_probe.h"
#include "core/operations/operation.h"
#include "ledger/sql_ledger.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/sim_installs.h"

namespace skarvel {
namespace {

struct Version {
    const char* name;
    const char* version;
    int helpers = 0;  // espefuse's and espsecure's dialect, where a set mixes them
};

const Version VERSIONS[] = {
    {"5.3.1", "5.3.1"}, {"5.1.0", "5.1.0"},   {"4.8.1", "4.8.1"},
    {"4.7.0", "4.7.0"}, {"4.5.1", "4.5.1"},   {"5.0.dev1", "5.0.dev1", 4},
};

// A plan line with version 4's spellings as version 5's: a command, an
// option or a reset mode is lower-case words joined by underscores (eFuse
// names are upper case); scratch files are numbered by the process.
QString dashed_line(const QString& line) {
    static const QRegularExpression spelled(QStringLiteral("^-{0,2}[a-z]+(_[a-z]+)+$"));
    static const QRegularExpression scratch(QStringLiteral("/scratch/\\d+-"));
    QStringList words = line.split(QLatin1Char(' '));
    for (QString& word : words) {
        if (spelled.match(word).hasMatch()) {
            word.replace(QLatin1Char('_'), QLatin1Char('-'));
        }
        word.replace(scratch, QStringLiteral("/scratch/N-"));
    }
    return words.join(QLatin1Char(' '));
}

// A burn as version 5 spells it, whichever version ran it.
QStringList dashed(QStringList burn) {
    for (QString& word : burn) {
        if (word == "burn_key" || word == "burn_efuse" || word == "write_protect_efuse") {
            word.replace('_', '-');
        }
    }
    return burn;
}

class VersionsOnBoards : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Chips, VersionsOnBoards,
                         ::testing::Values("esp32", "esp32c2", "esp32s3", "esp32c6"));

TEST_P(VersionsOnBoards, AFullProcessComesOutTheSameWithEveryVersion) {
    const QString chip = GetParam();
    const QString port = QStringLiteral("SIM-DIALECT");
    struct Outcome {
        QStringList plan;
        QList<QStringList> burns;
        QStringList state;
        int reflashes_left = -1;
        QList<qsizetype> steps;
    };
    QList<Outcome> outcomes;
    testing::TempTree tree;
    const testing::ArduinoBuild build(tree, "build", 1, chip);
    const QString key = tree.write("keys/key.bin", testing::test_key(5));
    for (const Version& v : VERSIONS) {
        SCOPED_TRACE(v.name);
        testing::SimTools tools;
        tools.version = QString::fromLatin1(v.version);
        tools.old_dialect_helpers = v.helpers;
        const QString folder =
            testing::write_sim_packages(tree.path(QStringLiteral("tools-%1").arg(v.name)), tools);
        forget_tool_probes();
        testing::SimBoards sim;  // a board of its own for each version
        sim.create(port, chip, QStringLiteral("02:11:22:33:44:66"));
        OperationParams params = testing::operation_params(port, chip, key, build.set);
        params.key_file = key;
        params.boot_watch = false;
        params.tools = folder;
        // The plan as the confirmation and a dry run show it, each command
        // as the tool is given it: the same but for the spelling.
        QStringList plan;
        for (QString line : prepare_operation("full", params, {}).describe()) {
            if (!line.contains("Device tools")) {
                plan << dashed_line(line);
            }
        }
        testing::Log log;
        const OperationResult result = run_operation("full", params, {log.sink(), nullptr});
        ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log.dump();
        EXPECT_TRUE(log.find(QStringLiteral("Device tools: esptool %1").arg(v.version)) >= 0)
            << log.dump();
        EXPECT_TRUE(sim.boots(port).first) << sim.boots(port).second.toStdString();
        EngineOptions options;
        options.chip = chip;
        const StateRead read = read_efuse_state(port, options);
        ASSERT_TRUE(read.state) << read.failure.toStdString();
        Outcome outcome{plan, {}, read.state->describe(), read.state->plaintext_flashes_left(),
                        result.steps_done};
        for (const QStringList& burn : sim.burns(port)) {
            outcome.burns << dashed(burn);
        }
        outcomes << outcome;
    }
    for (qsizetype i = 1; i < outcomes.size(); ++i) {
        SCOPED_TRACE(VERSIONS[i].name);
        EXPECT_EQ(outcomes[i].plan, outcomes[0].plan);
        EXPECT_EQ(outcomes[i].burns, outcomes[0].burns);
        EXPECT_EQ(outcomes[i].state, outcomes[0].state);
        EXPECT_EQ(outcomes[i].reflashes_left, outcomes[0].reflashes_left);
        EXPECT_EQ(outcomes[i].steps, outcomes[0].steps);
    }
}

// From the command line, with a ledger: the same board record, the same
// operation record (but for the tools' version) and the same status.
TEST_P(VersionsOnBoards, TheRecordAndTheStatusComeOutTheSameWithEveryVersion) {
    const QString chip = GetParam();
    const QString port = QStringLiteral("SIM-RECORD");
    testing::TempTree tree;
    const testing::ArduinoBuild build(tree, "build", 2, chip);
    const QString key = tree.write("keys/key.bin", testing::test_key(6));
    struct Outcome {
        BoardRecord board;
        OperationRecord operation;
        QStringList status;
    };
    QList<Outcome> outcomes;
    const auto cli = [&](const QStringList& args) {
        QProcess process;
        process.setWorkingDirectory(tree.path());
        process.start(QStringLiteral(SKARVEL_CLI_PATH), args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(120000));
        return std::pair{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
    };
    for (const char* version : {"5.3.1", "5.1.0", "4.7.0", "4.5.1"}) {
        SCOPED_TRACE(version);
        testing::SimTools tools;
        tools.version = QString::fromLatin1(version);
        const QString folder =
            testing::write_sim_packages(tree.path(QStringLiteral("tools-%1").arg(version)), tools);
        testing::SimBoards sim;
        sim.create(port, chip, QStringLiteral("02:11:22:33:44:77"));
        const QString ledger = tree.path(QStringLiteral("ledger-%1.sqlite").arg(version));
        const auto [status, out] =
            cli({"full", "-p", port, "--chip", chip, "-k", key, "--build-dir", tree.path("build"),
                 "--yes", "--no-boot-watch", "--tools", folder, "--ledger", ledger});
        ASSERT_EQ(status, 0) << out.toStdString();
        const auto [read, report] = cli({"status", "-p", port, "--chip", chip, "--tools", folder});
        EXPECT_EQ(read, 0) << report.toStdString();
        QStringList lines;
        static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
        for (QString line : report.split('\n')) {
            // Time stamps and the tools' own line aside.
            line.remove(stamp);
            if (!line.isEmpty() && !line.startsWith(QLatin1String("Device tools:"))) {
                lines << line;
            }
        }
        LedgerLocation location;
        location.path = ledger;
        auto opened = SqlLedger::open(location);
        QString error;
        const std::optional<BoardRecord> board = opened->find_board("021122334477", &error);
        ASSERT_TRUE(board) << error.toStdString();
        const QList<OperationRecord> history = opened->history("021122334477", &error);
        ASSERT_FALSE(history.isEmpty()) << error.toStdString();
        outcomes << Outcome{*board, history.last(), lines};
    }
    ASSERT_EQ(outcomes.size(), 4);
    EXPECT_TRUE(outcomes[0].status.join('\n').contains("Flash encryption"))
        << outcomes[0].status.join('\n').toStdString();
    EXPECT_EQ(outcomes[0].board.encryption_on, std::optional<bool>(true));
    for (qsizetype i = 1; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i);
        const BoardRecord& a = outcomes[i].board;
        const BoardRecord& b = outcomes[0].board;
        EXPECT_EQ(a.chip, b.chip);
        EXPECT_EQ(a.chip_description, b.chip_description);
        EXPECT_EQ(a.key_sha256, b.key_sha256);
        EXPECT_EQ(a.encryption_on, b.encryption_on);
        EXPECT_EQ(a.protections, b.protections);
        EXPECT_EQ(a.reflashes_left, b.reflashes_left);
        EXPECT_EQ(a.burn_finished, b.burn_finished);
        const OperationRecord& x = outcomes[i].operation;
        const OperationRecord& y = outcomes[0].operation;
        EXPECT_EQ(x.operation, y.operation);
        EXPECT_EQ(x.success, y.success);
        EXPECT_EQ(x.message, y.message);
        EXPECT_EQ(x.key_sha256, y.key_sha256);
        EXPECT_EQ(x.images, y.images);
        EXPECT_EQ(x.efuse_before, y.efuse_before);
        EXPECT_EQ(x.efuse_after, y.efuse_after);
        EXPECT_EQ(x.proof, y.proof);
        EXPECT_NE(x.tool_version, y.tool_version);
        EXPECT_EQ(outcomes[i].status, outcomes[0].status);
    }
}

}  // namespace
}  // namespace skarvel
