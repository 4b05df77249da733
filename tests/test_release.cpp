// Release mode end to end on simulated boards of every chip: development
// mode first, proven by a verified write and a boot seen; then exactly the
// chip's release eFuses, the write-protects after them, Secure Download
// Mode last, a boot seen before and after it; and Release Mode on a board
// prepared before.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include "core/chip_profiles.h"
#include "core/operations/operation.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"

namespace skarvel {
namespace {

using testing::BootPort;

// The eFuse names (and values) of every espefuse burn in `history`, in order,
// from `from` on: "burn-efuse A 1 B 7" gives A, B; "write-protect-efuse W"
// gives "wp:W".
QStringList burned(const QList<QStringList>& history, qsizetype from = 0) {
    QStringList names;
    for (qsizetype i = from; i < history.size(); ++i) {
        const QStringList& run = history[i];
        if (const qsizetype at = run.indexOf("burn-efuse"); at >= 0) {
            for (qsizetype n = at + 1; n + 1 < run.size(); n += 2) {
                names << run[n];
            }
        }
        if (const qsizetype at = run.indexOf("write-protect-efuse"); at >= 0) {
            for (qsizetype n = at + 1; n < run.size(); ++n) {
                names << "wp:" + run[n];
            }
        }
    }
    return names;
}

qsizetype first_write(const QList<QStringList>& history) {
    for (qsizetype i = 0; i < history.size(); ++i) {
        if (history[i].contains("write-flash")) {
            return i;
        }
    }
    return -1;
}

struct ChipRelease {
    const char* chip;
    QStringList burns;  // after the write: what release mode burns, in order
};

class ReleaseBase : public ::testing::Test {
  protected:
    testing::ScopedLaunchForm form_{testing::LaunchForm::Development};
    testing::ScopedEnv scale_{"SKARVEL_TIMEOUT_SCALE", "0.4"};
    testing::SimBoards sim_;
    testing::TempTree tree_;
    testing::Log log_;

    OperationResult run(const QString& operation, const OperationParams& params) {
        log_.lines.clear();
        OperationContext context{log_.sink(), nullptr};
        context.listen_boot = listen_for_boot;
        return run_operation(operation, params, context);
    }
};

class Release : public ReleaseBase, public ::testing::WithParamInterface<ChipRelease> {};

// Development mode, proven, then release mode: the exact eFuses of the
// chip and nothing else, the write-protects after every burn they lock,
// Secure Download Mode last, and the board seen to boot after it. Where the
// chip has its own USB-Serial-JTAG, the board's only port is that: it is
// still there at the end.
TEST_P(Release, FlashAndEncryptThenReleaseBurnsExactlyTheChipsSet) {
    const ChipRelease& c = GetParam();
    BootPort board(sim_, c.chip);
    if (chip_has_efuse(c.chip, "DIS_USB_SERIAL_JTAG")) {
        sim_.control({"usb-only", board.port()});
    }
    const testing::ArduinoBuild build(tree_, "build", 1, c.chip);
    OperationParams params = testing::operation_params(
        board.port(), c.chip, tree_.write("keys/k.bin", testing::test_key(3)), build.set);
    params.boot_watch = true;
    params.release = true;
    const OperationResult result = run("encrypt_flash", params);
    ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log_.dump();
    EXPECT_EQ(result.message, "Flashed and encrypted 4 image(s) on device; release mode on");
    EXPECT_TRUE(result.board_after.contains("release mode")) << result.board_after.toStdString();
    EXPECT_FALSE(result.board_after.contains("development")) << result.board_after.toStdString();

    const QList<QStringList> history = sim_.history(board.port());
    const qsizetype write = first_write(history);
    ASSERT_GE(write, 0);
    EXPECT_EQ(burned(history, write), c.burns);
    // Boots seen: after the write, before the last burn, and after it.
    EXPECT_EQ(log_.lines.filter("OK: The board boots").size(), QString(c.chip) == "esp32" ? 2 : 3)
        << log_.dump();
    const QJsonObject shown = sim_.show(board.port());
    const QJsonObject efuses = shown["efuses"].toObject();
    const QString counter = chip_profile(c.chip).efuses.crypt_cnt;
    EXPECT_EQ(efuses[counter].toInt(), QString(c.chip) == "esp32" ? 0x7F : 0b111);
    EXPECT_TRUE(sim_.boots(board.port()).first) << sim_.boots(board.port()).second.toStdString();
    for (const QString& name : c.burns.filter(QRegularExpression("^wp:"))) {
        EXPECT_TRUE(shown["write_protected"].toArray().contains(name.mid(3))) << name.toStdString();
    }
    // The board, let go for its boot watch, is read again before the last
    // burn.
    if (QString(c.chip) != "esp32") {
        EXPECT_GE(log_.find("Reading the board again before the next burn"), 0) << log_.dump();
    }
    // The state read at the end says so; a revision too old for the DPA
    // level is said, not hidden.
    EXPECT_GE(log_.find("Release mode: on"), 0) << log_.dump();
    if (chip_has_efuse(c.chip, "XTS_DPA_PSEUDO_LEVEL")) {
        EXPECT_GE(log_.find("XTS_DPA_PSEUDO_LEVEL is not burned: it is for chip revision"), 0)
            << log_.dump();
    }
}

// A board prepared in development mode, released later: its flash is
// verified against the images and key and its boot watched first. The wrong
// key, or Burn Key to Efuse with release mode, burns nothing.
TEST_F(ReleaseBase, ABoardPreparedBeforeIsReleasedOnlyOverItsProvenFirmware) {
    BootPort board(sim_, "esp32c3");
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32c3");
    const QString key = tree_.write("keys/k.bin", testing::test_key(4));
    OperationParams params = testing::operation_params(board.port(), "esp32c3", key, build.set);
    params.boot_watch = true;
    ASSERT_TRUE(run("encrypt_flash", params).success) << log_.dump();
    const qsizetype prepared = sim_.history(board.port()).size();

    const struct {
        const char* name;
        const char* operation;
        QString key;
        bool release_tick;
        QString refused;
    } refusals[] = {
        {"another key", "release", tree_.write("keys/other.bin", testing::test_key(5)), false,
         "The board's flash does not decrypt with"},
        {"Burn Key to Efuse", "burn_key", key, true,
         "Release mode is burned only after firmware was written"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        OperationParams refused = params;
        refused.key_file = r.key;
        refused.release = r.release_tick;
        const OperationResult result = run(r.operation, refused);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.contains(r.refused)) << result.message.toStdString();
    }
    EXPECT_TRUE(burned(sim_.history(board.port()), prepared).isEmpty());

    const OperationResult released = run("release", params);
    ASSERT_TRUE(released.success) << released.message.toStdString() << "\n" << log_.dump();
    EXPECT_EQ(released.message, "Release mode on: the board takes only images encrypted with its "
                                "key (Secure Download Mode)");
    const QList<QStringList> history = sim_.history(board.port());
    qsizetype verify = -1;
    qsizetype first_burn = -1;
    for (qsizetype i = prepared; i < history.size(); ++i) {
        if (verify < 0 && history[i].contains("verify-flash")) {
            verify = i;
        }
        if (first_burn < 0 && history[i].contains("burn-efuse")) {
            first_burn = i;
        }
    }
    ASSERT_GE(verify, 0);
    EXPECT_LT(verify, first_burn) << "burned before the flash was verified";
    EXPECT_EQ(log_.lines.filter("OK: The board boots").size(), 3) << log_.dump();
    // Done is done: asked again, nothing is burned, and the board is seen
    // to boot once more.
    const qsizetype done = sim_.history(board.port()).size();
    const OperationResult again = run("release", params);
    EXPECT_TRUE(again.success) << again.message.toStdString() << "\n" << log_.dump();
    EXPECT_EQ(again.message,
              "Release mode was on already: nothing was burned, and the board boots");
    EXPECT_TRUE(burned(sim_.history(board.port()), done).isEmpty());
    // A boot not heard is no evidence: the board is not done.
    sim_.fault(board.port(), "silent-boot");
    const OperationResult unheard = run("release", params);
    EXPECT_FALSE(unheard.success) << unheard.message.toStdString();
    EXPECT_FALSE(unheard.message.contains("the board boots")) << unheard.message.toStdString();
    sim_.fault(board.port(), "none");

    // Updated afterwards with copies encrypted with its key: written (the
    // ROM reads nothing back), and proven only by the boot seen. Copies of
    // another key are written too, but the boot fails them.
    const struct {
        const char* name;
        QString key;
        bool boots;
    } updates[] = {
        {"its own key", key, true},
        {"another key", tree_.write("keys/third.bin", testing::test_key(6)), false},
    };
    for (const auto& u : updates) {
        SCOPED_TRACE(u.name);
        const testing::ArduinoBuild update(tree_, QStringLiteral("update-%1").arg(u.name), 2,
                                           "esp32c3");
        OperationParams copies = testing::operation_params({}, "esp32c3", u.key, update.set);
        ASSERT_TRUE(run("encrypt", copies).success) << log_.dump();
        OperationParams flash = params;
        flash.key_file = u.key;
        flash.bootloader = update.set.bootloader;
        flash.partition = update.set.partition;
        flash.boot_app0 = update.set.boot_app0;
        flash.app = update.set.app;
        flash.no_verify = true;
        const OperationResult written = run("flash", flash);
        EXPECT_EQ(written.success, u.boots) << written.message.toStdString() << "\n" << log_.dump();
        if (u.boots) {
            EXPECT_TRUE(written.message.contains("written, NOT verified"))
                << written.message.toStdString();
        } else {
            EXPECT_TRUE(written.message.contains("does NOT boot")) << written.message.toStdString();
        }
        EXPECT_EQ(sim_.boots(board.port()).first, u.boots);
    }
    // On-chip encryption is refused with the reason, before anything runs.
    const qsizetype before_refusal = sim_.history(board.port()).size();
    OperationParams on_chip = params;
    on_chip.no_verify = true;
    const OperationResult refused = run("encrypt_flash", on_chip);
    EXPECT_FALSE(refused.success);
    EXPECT_TRUE(refused.message.contains("it takes no encryption on the chip over serial"))
        << refused.message.toStdString();
    for (const QStringList& tool_run : sim_.history(board.port()).mid(before_refusal)) {
        EXPECT_FALSE(tool_run.contains("write-flash")) << tool_run.join(' ').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryChip, Release,
    ::testing::Values(
        ChipRelease{"esp32",
                    {"FLASH_CRYPT_CNT", "DISABLE_DL_ENCRYPT", "DISABLE_DL_DECRYPT",
                     "DISABLE_DL_CACHE", "JTAG_DISABLE", "CONSOLE_DEBUG_DISABLE", "wp:DIS_CACHE"}},
        ChipRelease{"esp32s2",
                    {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_ICACHE",
                     "DIS_DOWNLOAD_DCACHE", "HARD_DIS_JTAG", "DIS_LEGACY_SPI_BOOT",
                     "DIS_BOOT_REMAP", "wp:DIS_ICACHE", "ENABLE_SECURITY_DOWNLOAD"}},
        ChipRelease{"esp32s3",
                    {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_ICACHE",
                     "DIS_DOWNLOAD_DCACHE", "DIS_PAD_JTAG", "DIS_USB_JTAG", "DIS_DIRECT_BOOT",
                     "wp:DIS_ICACHE", "ENABLE_SECURITY_DOWNLOAD"}},
        ChipRelease{"esp32c2",
                    {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_ICACHE",
                     "DIS_PAD_JTAG", "DIS_DIRECT_BOOT", "wp:SPI_BOOT_CRYPT_CNT",
                     "ENABLE_SECURITY_DOWNLOAD"}},
        ChipRelease{"esp32c3",
                    {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_ICACHE",
                     "DIS_PAD_JTAG", "DIS_USB_JTAG", "DIS_DIRECT_BOOT", "wp:DIS_ICACHE",
                     "ENABLE_SECURITY_DOWNLOAD"}},
        ChipRelease{"esp32c6",
                    {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_ICACHE",
                     "DIS_PAD_JTAG", "DIS_USB_JTAG", "DIS_DIRECT_BOOT", "wp:DIS_ICACHE",
                     "ENABLE_SECURITY_DOWNLOAD"}},
        // The simulated H2 (revision 0.1) and P4 (1.0) are older than the
        // revisions their DPA level is for.
        ChipRelease{"esp32h2",
                    {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_PAD_JTAG",
                     "DIS_USB_JTAG", "DIS_DIRECT_BOOT", "wp:DIS_ICACHE",
                     "ENABLE_SECURITY_DOWNLOAD"}},
        ChipRelease{"esp32p4",
                    {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "SPI_DOWNLOAD_MSPI_DIS",
                     "DIS_PAD_JTAG", "DIS_USB_JTAG", "DIS_DIRECT_BOOT",
                     "ENABLE_SECURITY_DOWNLOAD"}}),
    [](const ::testing::TestParamInfo<ChipRelease>& info) {
        return std::string(info.param.chip);
    });

// An ESP32-C2 with a 26 MHz crystal prints its boot log at 74880 baud. In
// Secure Download Mode esptool names no crystal, so the last boot watch
// still listens at the baud the board's earlier connect gave.
TEST_F(ReleaseBase, AC2OnA26MHzCrystalIsHeardAfterSecureDownloadModeToo) {
    BootPort board(sim_, "esp32c2", 26);
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32c2");
    OperationParams params = testing::operation_params(
        board.port(), "esp32c2", tree_.write("keys/k.bin", testing::test_key(8)), build.set);
    params.boot_watch = true;
    params.release = true;
    const OperationResult result = run("encrypt_flash", params);
    ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log_.dump();
    EXPECT_EQ(log_.lines.filter("at 74880 baud").size(), 3) << log_.dump();
}

// Another board put on the port while the released board's boot is watched
// before its last burn: Secure Download Mode is not burned on it, and the
// run says why.
TEST_F(ReleaseBase, ABoardSwappedDuringTheBootWatchGetsNoBurn) {
    BootPort board(sim_, "esp32c3");
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32c3");
    OperationParams params = testing::operation_params(
        board.port(), "esp32c3", tree_.write("keys/k.bin", testing::test_key(3)), build.set);
    params.boot_watch = true;
    params.release = true;
    int watches = 0;
    OperationContext context{log_.sink(), nullptr};
    context.listen_boot = [&](const BootListenRequest& request, const CancelToken* cancel) {
        const BootCapture capture = listen_for_boot(request, cancel);
        // The first watch follows the write, the second the release burns.
        if (++watches == 2) {
            sim_.control({"create", "--port", board.port(), "--chip", "esp32c3", "--replace",
                          "--mac", "48:27:e2:00:00:77"});
        }
        return capture;
    };
    const OperationResult result = run_operation("encrypt_flash", params, context);
    EXPECT_FALSE(result.success) << log_.dump();
    EXPECT_TRUE(result.message.contains("is not the one")) << result.message.toStdString();
    EXPECT_TRUE(sim_.burns(board.port()).isEmpty());
    EXPECT_EQ(sim_.show(board.port())["efuses"].toObject()["ENABLE_SECURITY_DOWNLOAD"].toInt(),
              0);
}

struct ReleaseFault {
    const char* name;
    const char* at;    // the eFuse whose burn meets the fault
    const char* mode;  // die-before, die-after, garbage-after
    int times;
    bool first_run_ends_well;  // the run itself sees what landed
    // What the next run finds: a release begun, or (all burned, the last
    // boot never seen) a release done that it watches boot.
    const char* next_run_finds = "Release mode: started, NOT finished";
};

class ReleaseFaults : public ReleaseBase, public ::testing::WithParamInterface<ReleaseFault> {};

// A fault at each release step: a burn whose report is lost is seen on the
// chip and the run goes on; a burn that never landed ends the run failed,
// and the next Release Mode run finishes the board from what is on it.
TEST_P(ReleaseFaults, AreRecognisedAndFinishedByTheNextRun) {
    const ReleaseFault& f = GetParam();
    BootPort board(sim_, "esp32c3");
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32c3");
    OperationParams params = testing::operation_params(
        board.port(), "esp32c3", tree_.write("keys/k.bin", testing::test_key(7)), build.set);
    params.boot_watch = true;
    params.release = true;
    sim_.control({"fault", board.port(), "burn", "--at", f.at, "--mode", f.mode, "--times",
                  QString::number(f.times)});
    const OperationResult first = run("encrypt_flash", params);
    EXPECT_EQ(first.success, f.first_run_ends_well) << first.message.toStdString() << "\n"
                                                    << log_.dump();
    if (!first.success) {
        // Said as it is: what was burned, and that the board is not done.
        EXPECT_TRUE(first.message.contains("not burned") || first.message.contains("unknown"))
            << first.message.toStdString();
        sim_.fault(board.port(), "none");
        const OperationResult finished = run("release", params);
        ASSERT_TRUE(finished.success) << finished.message.toStdString() << "\n" << log_.dump();
        EXPECT_TRUE(finished.message.contains(f.next_run_finds) || log_.find(f.next_run_finds) >= 0)
            << finished.message.toStdString() << "\n" << log_.dump();
    }
    const QJsonObject shown = sim_.show(board.port());
    EXPECT_EQ(shown["efuses"].toObject()["ENABLE_SECURITY_DOWNLOAD"].toInt(), 1);
    EXPECT_TRUE(shown["write_protected"].toArray().contains("DIS_ICACHE"));
    EXPECT_TRUE(sim_.boots(board.port()).first) << sim_.boots(board.port()).second.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, ReleaseFaults,
    ::testing::Values(
        ReleaseFault{"ReportLostAfterTheReleaseBurns", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "die-after",
                     1, true},
        ReleaseFault{"GarbledReportOfTheWriteProtect", "DIS_ICACHE", "garbage-after", 1, true},
        // espefuse burns the counter after the rest of the batch, in a
        // second BLOCK0 burn; killed between the two, the counter stays at 1
        // and the run, reading what landed, burns the batch again.
        ReleaseFault{"ToolKilledBeforeTheBatchsPostponedCounter", "DIS_DOWNLOAD_MANUAL_ENCRYPT",
                     "split", 1, true},
        ReleaseFault{"ToolKilledBeforeTheWriteProtect", "DIS_ICACHE", "die-before", 3, false},
        ReleaseFault{"UnpluggedBeforeTheWriteProtect", "DIS_ICACHE", "unplug-before", 1, false},
        ReleaseFault{"UnpluggedAfterSecureDownloadMode", "ENABLE_SECURITY_DOWNLOAD",
                     "unplug-after", 1, false,
                     "Release mode was on already: nothing was burned, and the board boots"},
        ReleaseFault{"ToolKilledBeforeSecureDownloadMode", "ENABLE_SECURITY_DOWNLOAD",
                     "die-before", 3, false}),
    [](const ::testing::TestParamInfo<ReleaseFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skarvel
