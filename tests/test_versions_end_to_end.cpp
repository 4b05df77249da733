// The full process on simulated boards with a tool set of each version
// Skarvel speaks (chosen as a folder of packages): the same decisions, the
// same burns, the same board; only the spelling differs.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "core/board/efuse_state.h"
#include "core/installs/install_probe.h"
#include "core/operations/operation.h"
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

}  // namespace
}  // namespace skarvel
