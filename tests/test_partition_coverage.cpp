// What flash encryption covers of the partition table at hand, and where
// the table puts boot_app0 and the application: for each table of the
// cases (Arduino's own, one that moves otadata, flags that break NVS or
// SPIFFS), the one-line coverage, the addresses, and whether it is
// refused, from the model up to the command line.

#include <gtest/gtest.h>

#include <algorithm>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/constants.h"
#include "core/partitions/coverage.h"
#include "core/partitions/image_places.h"
#include "core/records/board_ledger.h"
#include "tests/support/board_test.h"
#include "tests/support/cli_process.h"
#include "tests/support/partition_tables.h"
#include "tests/support/qt_print.h"
#include "tests/support/sim_boards.h"

namespace skarvel {
namespace {

const QString kCli = QStringLiteral(SKARVEL_CLI_PATH);

QList<PartitionEntry> entries_of(const testing::TableCase& c) {
    QString problem;
    const auto table = parse_partition_table(testing::partition_table(c.rows), &problem);
    EXPECT_TRUE(table) << problem.toStdString();
    return table.value_or(QList<PartitionEntry>{});
}

TEST(PartitionCoverage, EachTableSaysWhatStaysReadableAndWhereTheImagesGo) {
    for (const testing::TableCase& c : testing::table_cases()) {
        SCOPED_TRACE(c.name);
        const QList<PartitionEntry> table = entries_of(c);
        const TableCoverage coverage = table_coverage(table);
        EXPECT_EQ(coverage.summary(), c.readable);
        const ImagePlaces places = image_places(&table, c.boot_app0, true);
        EXPECT_EQ(places.otadata, c.otadata);
        EXPECT_EQ(places.app, c.app);
        const QStringList refusals = coverage.refusals + places.problems;
        EXPECT_EQ(refusals.isEmpty(), c.refused == nullptr) << refusals.join('\n');
        if (c.refused != nullptr) {
            EXPECT_TRUE(refusals.join('\n').contains(c.refused)) << refusals.join('\n');
        }
        EXPECT_EQ(coverage.warnings.isEmpty(), c.warned == nullptr);
        // Every partition has its line; the readable ones say so.
        const QStringList details = coverage.details();
        ASSERT_EQ(details.size(), table.size());
        for (qsizetype i = 0; i < table.size(); ++i) {
            EXPECT_TRUE(details[i].contains(table[i].label + " at " + hex_address(table[i].offset)))
                << details[i];
            EXPECT_EQ(details[i].startsWith("READABLE"), !coverage.partitions[i].encrypted)
                << details[i];
        }
        // The moved addresses are said; the usual ones are not.
        EXPECT_EQ(places.notes.size(),
                  int(c.boot_app0 && places.otadata != ADDR_OTADATA) +
                      int(places.app != ADDR_APP));
    }
}

// Without a table (none given, one that does not decode) the usual
// addresses hold, and a copy made for them is never placed elsewhere.
TEST(PartitionCoverage, WithoutATableTheUsualAddressesHold) {
    const ImagePlaces places = image_places(nullptr, true, true);
    EXPECT_EQ(places.otadata, ADDR_OTADATA);
    EXPECT_EQ(places.app, ADDR_APP);
    EXPECT_TRUE(places.notes.isEmpty());
    EXPECT_TRUE(places.problems.isEmpty());
}

// What a board's history says of its table: the newest successful write
// of one, a newer one that did not finish named beside it, a write's start
// never taken for its outcome.
TEST(PartitionCoverage, TheRecordedCoverageComesFromTheLastTableWrittenWhole) {
    // A record of run `run` that ended at 10:`minute`.
    const auto write = [](const char* run, int minute, bool success, const char* coverage,
                          const char* proof = "done", bool table = true) {
        OperationRecord op;
        op.run_id = run;
        op.success = success;
        op.coverage = coverage;
        op.proof = proof;
        op.ended = QDateTime(QDate(2026, 12, 1), QTime(10, minute), Qt::UTC);
        if (table) {
            op.images << ImageRecord{ADDR_PARTITION, "Sketch.ino.partitions.bin", 3072, {}, true};
        }
        op.images << ImageRecord{ADDR_APP, "Sketch.ino.bin", 4096, {}, true};
        return op;
    };
    const char* line = "Stays readable on the chip: nvs at 0x9000";
    const struct {
        const char* name;
        QList<OperationRecord> history;  // oldest first
        QString said;
    } cases[] = {
        {"no table written", {write("a", 0, true, "", "done", false)}, ""},
        {"one write", {write("a", 0, true, "", "started"), write("a", 1, true, line)},
         QString(line) + " (its partition table as written on 2026-12-01 10:01 UTC)"},
        {"an app-only update since",
         {write("a", 0, true, line), write("b", 1, true, "", "done", false)},
         QString(line) + " (its partition table as written on 2026-12-01 10:00 UTC)"},
        {"a later write failed",
         {write("a", 0, true, line), write("b", 1, true, "", "started"), write("b", 2, false, "other")},
         QString(line) + " (its partition table as written on 2026-12-01 10:00 UTC; a later write "
                         "of a table on 2026-12-01 10:02 UTC did not finish, so the board may "
                         "hold that one)"},
        {"a later write never ended", {write("a", 0, true, line), write("b", 1, true, "", "started")},
         QString(line) + " (its partition table as written on 2026-12-01 10:00 UTC; a later write "
                         "of a table on 2026-12-01 10:01 UTC did not finish, so the board may "
                         "hold that one)"},
        {"recorded before coverage was", {write("a", 0, true, "")},
         "What stays readable on the chip: not known (the partition table written on 2026-12-01 "
         "10:00 UTC was recorded without it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recorded_coverage(c.history), c.said);
    }
}

class PartitionCoverageCli : public ::testing::Test {
  protected:
    int cli(const QStringList& args, QString* out) {
        return testing::run_cli(kCli, tree_, args, out);
    }

    // An Arduino build for the ESP32-S3 with the case's table.
    QString build_for(const testing::TableCase& c, const QString& folder) {
        const testing::ArduinoBuild build(tree_, folder, 1, "esp32s3");
        tree_.write(folder + "/Sketch.ino.partitions.bin", testing::partition_table(c.rows));
        if (!c.boot_app0) {
            QFile::remove(build.set.boot_app0);
        }
        return tree_.path(folder);
    }

    testing::SimBoards sim_;
    testing::TempTree tree_;
};

// The dry run says the coverage line and writes each image where the
// table puts it; a table that would break refuses the run itself too,
// before anything is burned.
TEST_F(PartitionCoverageCli, TheCommandLineSaysItBeforeAnythingIsBurned) {
    int index = 0;
    for (const testing::TableCase& c : testing::table_cases()) {
        SCOPED_TRACE(c.name);
        const QString port = QStringLiteral("SIM-TABLE-%1").arg(index);
        const QString build = build_for(c, QStringLiteral("build-%1").arg(index++));
        sim_.create(port, "esp32s3");
        const QStringList args{"full",        "-p",        port,  "--chip", "esp32s3",
                               "-k",          tree_.path("keys/" + port + ".bin"), "--new-key",
                               "--build-dir", build,       "--no-boot-watch"};
        QString out;
        const int status = cli(args + QStringList{"--dry-run"}, &out);
        EXPECT_EQ(status, c.refused ? 1 : 0) << out;
        EXPECT_TRUE(out.contains("Partition table: " + c.readable)) << out;
        if (c.refused != nullptr) {
            EXPECT_TRUE(out.contains(c.refused)) << out;
            // Asked to run, it is refused the same way, with nothing burned.
            EXPECT_EQ(cli(args + QStringList{"--yes"}, &out), 1) << out;
            EXPECT_TRUE(out.contains(c.refused)) << out;
            EXPECT_TRUE(sim_.burns(port).isEmpty());
            continue;
        }
        EXPECT_EQ(out.contains(c.warned ? c.warned : "\x01"), c.warned != nullptr) << out;
        // The write's command line puts each image at the table's address.
        const QString write = out.mid(out.indexOf("write-flash"));
        EXPECT_TRUE(write.contains(hex_address(c.app) + " " + build + "/Sketch.ino.bin")) << out;
        if (c.boot_app0) {
            EXPECT_TRUE(write.contains(hex_address(c.otadata) + " " + build + "/boot_app0.bin"))
                << out;
        } else {
            EXPECT_FALSE(write.contains("boot_app0.bin")) << out;
        }
        EXPECT_EQ(out.contains("Address: the application goes to"), c.app != ADDR_APP) << out;
    }
}

// The Zigbee table that moves otadata to 0x12000 and app0 to 0x20000: the
// full process, then an update with the copies it made, each end with the
// board booting and nothing written inside its NVS.
TEST_F(PartitionCoverageCli, AFullProcessWithOtadataAt0x12000BootsAndLeavesNvsAlone) {
    const auto cases = testing::table_cases();
    const auto moved = std::find_if(cases.cbegin(), cases.cend(), [](const auto& c) {
        return QLatin1String(c.name) == "otadata at 0x12000";
    });
    ASSERT_NE(moved, cases.cend());
    const QString build = build_for(*moved, "build");
    sim_.create("SIM-ZIGBEE", "esp32s3");
    const QStringList board{"-p", "SIM-ZIGBEE", "--chip", "esp32s3", "--key-per-board",
                            tree_.mkdir("keys"), "--build-dir", build, "--yes",
                            "--no-boot-watch"};
    for (const char* operation : {"full", "flash"}) {
        SCOPED_TRACE(operation);
        QString out;
        ASSERT_EQ(cli(QStringList{operation} + board, &out), 0) << out;
        // The update proves the board's key on its application too, read
        // where the board's own table puts it.
        if (QLatin1String(operation) == "flash") {
            EXPECT_TRUE(out.contains("The flash holds firmware that decrypts with")) << out;
        }
        const auto [boots, why] = sim_.boots("SIM-ZIGBEE");
        EXPECT_TRUE(boots) << why;
        EXPECT_TRUE(sim_.show("SIM-ZIGBEE")["nvs_damage"].toArray().isEmpty())
            << QJsonDocument(sim_.show("SIM-ZIGBEE")).toJson().toStdString();
        // Each image went where the table puts it.
        bool app = false;
        bool otadata = false;
        for (const QStringList& run : sim_.history("SIM-ZIGBEE")) {
            if (!run.contains("write-flash")) {
                continue;
            }
            for (qsizetype i = 0; i + 1 < run.size(); ++i) {
                app = app || (run[i] == "0x20000" && run[i + 1].contains("Sketch.ino"));
                otadata = otadata || (run[i] == "0x12000" && run[i + 1].contains("boot_app0"));
                EXPECT_FALSE(run[i] == "0xe000" || run[i] == "0x10000") << run.join(' ');
            }
        }
        EXPECT_TRUE(app && otadata);
    }
    // The record keeps what stays readable with the write, and the board's
    // status and chip information say it from there.
    const QString mac = sim_.show("SIM-ZIGBEE")["mac"].toString();
    QString out;
    ASSERT_EQ(cli({"ledger", "show", mac}, &out), 0) << out;
    EXPECT_TRUE(out.contains(moved->readable)) << out;
    ASSERT_EQ(cli({"status", "-p", "SIM-ZIGBEE", "--chip", "esp32s3"}, &out), 0) << out;
    EXPECT_TRUE(out.contains(moved->readable + " (its partition table as written on ")) << out;
    ASSERT_EQ(cli({"chip_info", "-p", "SIM-ZIGBEE", "--chip", "esp32s3"}, &out), 0) << out;
    EXPECT_TRUE(out.contains(moved->readable + " (its partition table as written on ")) << out;
}

// Copies made for one table keep their address beside them; written under
// a table that moves their partitions they are refused with both addresses
// named, never written where they would not decrypt.
TEST_F(PartitionCoverageCli, ACopyMadeForOneTableIsNeverWrittenAtAnothersOffsets) {
    const auto cases = testing::table_cases();
    const QString build = build_for(cases.first(), "build");  // the core's default table
    const QString key = tree_.path("key.bin");
    QString out;
    ASSERT_EQ(cli({"generate_key", "-k", key}, &out), 0) << out;
    ASSERT_EQ(cli({"encrypt", "--chip", "esp32s3", "-k", key, "--build-dir", build}, &out), 0)
        << out;
    const auto address_of = [&](const QString& copy) {
        QFile file(build + "/" + copy + ".address");
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    };
    EXPECT_EQ(address_of("Sketch.ino.enc.bin"), "0x10000\n");
    EXPECT_EQ(address_of("boot_app0.enc.bin"), "0xe000\n");
    EXPECT_EQ(address_of("Sketch.ino.partitions.enc.bin"), "0x8000\n");

    // The table that moves otadata and the app, the old copies left as they are.
    const auto moved = std::find_if(cases.cbegin(), cases.cend(), [](const auto& c) {
        return QLatin1String(c.name) == "otadata at 0x12000";
    });
    tree_.write("build/Sketch.ino.partitions.bin", testing::partition_table(moved->rows));
    sim_.create("SIM-COPIES", "esp32s3");
    ASSERT_EQ(cli({"flash", "-p", "SIM-COPIES", "--chip", "esp32s3", "-k", key, "--build-dir",
                   build, "--yes", "--no-boot-watch"},
                  &out),
              1)
        << out;
    EXPECT_TRUE(out.contains(build + "/Sketch.ino.enc.bin was encrypted for 0x10000, but it "
                                     "goes to 0x20000 here"))
        << out;
    EXPECT_TRUE(out.contains("boot_app0.enc.bin was encrypted for 0xe000, but it goes to "
                             "0x12000 here"))
        << out;
    for (const QStringList& run : sim_.history("SIM-COPIES")) {
        EXPECT_FALSE(run.contains("write-flash")) << run.join(' ');
    }
    // Made again for this table, they go where it puts them.
    ASSERT_EQ(cli({"encrypt", "--chip", "esp32s3", "-k", key, "--build-dir", build}, &out), 0)
        << out;
    EXPECT_EQ(address_of("Sketch.ino.enc.bin"), "0x20000\n");
    EXPECT_EQ(address_of("boot_app0.enc.bin"), "0x12000\n");
    // A stale note beside a good copy (the copy made again by hand) refuses
    // nothing: decrypting at its address is the proof.
    tree_.write("build/Sketch.ino.enc.bin.address", "0x10000\n");
    cli({"flash", "-p", "SIM-COPIES", "--chip", "esp32s3", "-k", key, "--build-dir", build,
         "--dry-run", "--no-boot-watch"},
        &out);
    EXPECT_TRUE(out.contains("[ok] Copies' key")) << out;
    EXPECT_FALSE(out.contains("was encrypted for")) << out;
}

}  // namespace
}  // namespace skarvel
