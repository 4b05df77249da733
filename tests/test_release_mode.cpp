// Release mode per chip, from the table to the plan: the exact eFuses each
// chip burns (own names, only what it has), the write-protects after every
// burn they lock, Secure Download Mode last, what the chip's revision leaves
// out, and how far a board already is.

#include <gtest/gtest.h>

#include "core/board/release_mode.h"
#include "core/chip_profiles.h"
#include "core/chip_release.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

// A board in development mode as the summary reads it: key burned, the
// first counter bit, every release eFuse at 0 and writable.
EfuseState developed_board(const QString& chip, const QString& description = {}) {
    EfuseState state;
    state.chip = chip;
    state.key_protected = true;
    state.needs_purpose = chip != "esp32";
    state.key_purpose = state.needs_purpose;
    state.crypt_count = 1;
    state.crypt_count_width = chip == "esp32" ? 7 : 3;
    state.chip_description = description;
    for (const ReleaseBurn& burn : release_set(chip).burns) {
        if (chip_has_efuse(chip, burn.efuse)) {
            state.release.insert(burn.efuse, 0);
        }
    }
    return state;
}

// The eFuse names of a step's command line after its sub-command.
QStringList named(const PlanStep& step, const QString& command) {
    QStringList names;
    const qsizetype at = step.args.indexOf(command);
    for (qsizetype i = at + 1; i < step.args.size(); ++i) {
        const QString& arg = step.args[i];
        if (!arg.isEmpty() && (arg[0].isLetter())) {
            names << arg;
        }
    }
    return names;
}

TEST(ReleaseMode, EachChipBurnsItsOwnSetInASafeOrder) {
    const struct {
        const char* chip;
        const char* description;
        QStringList burns;  // burn-efuse, in order (values left out)
        QStringList protects;
        bool secure_download;
    } cases[] = {
        {"esp32", "ESP32-D0WD-V3 (revision v3.1)",
         {"FLASH_CRYPT_CNT", "DISABLE_DL_ENCRYPT", "DISABLE_DL_DECRYPT", "DISABLE_DL_CACHE",
          "JTAG_DISABLE", "CONSOLE_DEBUG_DISABLE"},
         {"DIS_CACHE"}, false},
        {"esp32s2", "ESP32-S2FNR2 (revision v0.0)",
         {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_ICACHE",
          "DIS_DOWNLOAD_DCACHE", "HARD_DIS_JTAG", "DIS_LEGACY_SPI_BOOT", "DIS_BOOT_REMAP"},
         {"DIS_ICACHE"}, true},
        {"esp32s3", "ESP32-S3 (QFN56) (revision v0.2)",
         {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_ICACHE",
          "DIS_DOWNLOAD_DCACHE", "DIS_PAD_JTAG", "DIS_USB_JTAG", "DIS_DIRECT_BOOT"},
         {"DIS_ICACHE"}, true},
        {"esp32c2", "ESP32-C2 (QFN24) (revision v1.0)",
         {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_ICACHE",
          "DIS_PAD_JTAG", "DIS_DIRECT_BOOT"},
         {"SPI_BOOT_CRYPT_CNT"}, true},
        {"esp32c3", "ESP32-C3 (QFN32) (revision v0.4)",
         {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_ICACHE",
          "DIS_PAD_JTAG", "DIS_USB_JTAG", "DIS_DIRECT_BOOT"},
         {"DIS_ICACHE"}, true},
        {"esp32c6", "ESP32-C6 (QFN40) (revision v0.1)",
         {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_ICACHE",
          "DIS_PAD_JTAG", "DIS_USB_JTAG", "DIS_DIRECT_BOOT"},
         {"DIS_ICACHE"}, true},
        {"esp32h2", "ESP32-H2 (revision v1.2)",
         {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_PAD_JTAG", "DIS_USB_JTAG",
          "DIS_DIRECT_BOOT", "XTS_DPA_PSEUDO_LEVEL"},
         {"DIS_ICACHE"}, true},
        {"esp32p4", "ESP32-P4 (revision v3.0)",
         {"SPI_BOOT_CRYPT_CNT", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "SPI_DOWNLOAD_MSPI_DIS",
          "DIS_PAD_JTAG", "DIS_USB_JTAG", "DIS_DIRECT_BOOT", "XTS_DPA_PSEUDO_LEVEL"},
         {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        const ReleaseSteps steps =
            release_steps(developed_board(c.chip, c.description), "/dev/ttyUSB0", false);
        ASSERT_EQ(steps.refusal, "");
        EXPECT_TRUE(steps.notes.isEmpty()) << steps.notes.join('\n');
        ASSERT_EQ(steps.burns.size(), c.protects.isEmpty() ? 1 : 2);
        EXPECT_EQ(steps.burns[0].kind, StepKind::BurnRelease);
        EXPECT_EQ(named(steps.burns[0], "burn-efuse"), c.burns);
        // The counter goes to its maximum in the same burn.
        const QString counter = steps.burns[0].args.value(steps.burns[0].args.indexOf(c.burns[0]) + 1);
        EXPECT_EQ(counter, QString(c.chip) == "esp32" ? "127" : "7");
        if (!c.protects.isEmpty()) {
            EXPECT_EQ(steps.burns[1].kind, StepKind::ProtectRelease);
            EXPECT_EQ(named(steps.burns[1], "write-protect-efuse"), c.protects);
        }
        EXPECT_EQ(steps.secure_download.has_value(), c.secure_download);
        if (steps.secure_download) {
            EXPECT_EQ(named(*steps.secure_download, "burn-efuse"),
                      QStringList{"ENABLE_SECURITY_DOWNLOAD"});
        }
        // Every name is the chip's own, and never one that ends serial access.
        for (const PlanStep& step : steps.burns) {
            for (const QString& name : named(step, step.kind == StepKind::ProtectRelease
                                                       ? "write-protect-efuse"
                                                       : "burn-efuse")) {
                EXPECT_TRUE(chip_has_efuse(c.chip, name)) << name;
                EXPECT_NE(name, "DIS_USB_SERIAL_JTAG");
                EXPECT_NE(name, chip_profile(c.chip).efuses.download_disable);
            }
            EXPECT_FALSE(step.changes.isEmpty());
            for (const EfuseChange& change : step.changes) {
                EXPECT_TRUE(change.effect.startsWith("takes away")) << change.effect;
            }
        }
        // Disabling download mode asked for besides takes the last place.
        EXPECT_FALSE(release_steps(developed_board(c.chip, c.description), "/dev/ttyUSB0", true)
                         .secure_download.has_value());
    }
}

TEST(ReleaseMode, AWriteProtectNeverComesBeforeAnEfuseItLocks) {
    const struct {
        const char* chip;
        QList<ReleaseOrderItem> order;
        QString problem;
    } cases[] = {
        {"esp32c2", {{"DIS_DOWNLOAD_MANUAL_ENCRYPT"}, {"SPI_BOOT_CRYPT_CNT", true}}, ""},
        {"esp32c2",
         {{"SPI_BOOT_CRYPT_CNT", true}, {"DIS_DOWNLOAD_MANUAL_ENCRYPT"}},
         "DIS_DOWNLOAD_MANUAL_ENCRYPT would be burned after the write-protect of "
         "SPI_BOOT_CRYPT_CNT, which locks it"},
        {"esp32s3",
         {{"DIS_ICACHE", true}, {"DIS_USB_JTAG"}},
         "DIS_USB_JTAG would be burned after the write-protect of DIS_ICACHE, which locks it"},
        // A bit of its own: Secure Download Mode may follow DIS_ICACHE's.
        {"esp32c3", {{"DIS_ICACHE", true}, {"ENABLE_SECURITY_DOWNLOAD"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        EXPECT_EQ(release_order_problem(c.chip, c.order), c.problem);
    }
}

TEST(ReleaseMode, TheChipsRevisionDecidesTheDpaLevel) {
    const struct {
        const char* chip;
        QString description;
        bool burned;
        QString note;
    } cases[] = {
        {"esp32h2", "ESP32-H2 (revision v1.2)", true, ""},
        {"esp32h2", "ESP32-H2 (revision v0.1)", false,
         "XTS_DPA_PSEUDO_LEVEL is not burned: it is for chip revision 1.2 and later, and this "
         "chip is revision 0.1"},
        {"esp32h2", "", false,
         "XTS_DPA_PSEUDO_LEVEL (burned from chip revision 1.2 on) is not burned: the chip's "
         "revision is not known"},
        {"esp32p4", "ESP32-P4 (revision v1.0)", false,
         "XTS_DPA_PSEUDO_LEVEL is not burned: it is for chip revision 3.0 and later, and this "
         "chip is revision 1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description.toStdString());
        const ReleaseSteps steps =
            release_steps(developed_board(c.chip, c.description), "/dev/ttyUSB0", false);
        ASSERT_EQ(steps.refusal, "");
        EXPECT_EQ(named(steps.burns[0], "burn-efuse").contains("XTS_DPA_PSEUDO_LEVEL"), c.burned);
        EXPECT_EQ(steps.notes.join('\n'), c.note);
    }
}

// espefuse lists the DPA level only for the revisions that have it (and,
// before 4.9, not at all): absent from the summary it is needed only where
// the revision asks for it; a level already above the one asked is reached.
TEST(ReleaseMode, ADpaLevelTheToolsDoNotListIsNeededOnlyWhereTheRevisionAsks) {
    EfuseState old_p4 = developed_board("esp32p4", "ESP32-P4 (revision v1.0)");
    old_p4.release.remove("XTS_DPA_PSEUDO_LEVEL");
    old_p4.release_absent << "XTS_DPA_PSEUDO_LEVEL";
    ReleaseSteps steps = release_steps(old_p4, "/dev/ttyUSB0", false);
    EXPECT_EQ(steps.refusal, "");
    EXPECT_FALSE(named(steps.burns[0], "burn-efuse").contains("XTS_DPA_PSEUDO_LEVEL"));

    EfuseState new_h2 = developed_board("esp32h2", "ESP32-H2 (revision v1.2)");
    new_h2.release.remove("XTS_DPA_PSEUDO_LEVEL");
    new_h2.release_absent << "XTS_DPA_PSEUDO_LEVEL";
    steps = release_steps(new_h2, "/dev/ttyUSB0", false);
    EXPECT_TRUE(steps.refusal.contains("espefuse 4.9 or later knows it")) << steps.refusal.toStdString();
    EXPECT_TRUE(steps.burns.isEmpty());

    EfuseState higher = developed_board("esp32h2", "ESP32-H2 (revision v1.2)");
    higher.release["XTS_DPA_PSEUDO_LEVEL"] = 2;
    steps = release_steps(higher, "/dev/ttyUSB0", false);
    ASSERT_EQ(steps.refusal, "");
    EXPECT_FALSE(named(steps.burns[0], "burn-efuse").contains("XTS_DPA_PSEUDO_LEVEL"));
}

// The S3's espefuse refuses DIS_USB_JTAG once DIS_USB_SERIAL_JTAG is set,
// which takes the USB-JTAG away already: it is left out, and said.
TEST(ReleaseMode, AnS3WithItsUsbSerialJtagOffKeepsItsOtherUsbJtagBurnOut) {
    EfuseState state = developed_board("esp32s3");
    state.release["DIS_USB_SERIAL_JTAG"] = 1;
    const ReleaseSteps steps = release_steps(state, "/dev/ttyUSB0", false);
    ASSERT_EQ(steps.refusal, "");
    EXPECT_FALSE(named(steps.burns[0], "burn-efuse").contains("DIS_USB_JTAG"));
    EXPECT_EQ(steps.notes.join('\n'),
              "DIS_USB_JTAG is not burned: DIS_USB_SERIAL_JTAG is, which takes the same away "
              "(espefuse refuses the two together)");
    // Not read: unknown, so not planned.
    EfuseState unread = developed_board("esp32s3");
    unread.release_unknown << "DIS_USB_SERIAL_JTAG";
    EXPECT_TRUE(release_steps(unread, "/dev/ttyUSB0", false).refusal.contains("DIS_USB_SERIAL_JTAG"));
}

// The question names everything a write-protect locks for good, beyond the
// release eFuses it must follow: on the C2, secure boot.
TEST(ReleaseMode, AWriteProtectSaysAllItLocks) {
    const ReleaseSteps c2 = release_steps(developed_board("esp32c2"), "/dev/ttyUSB0", false);
    ASSERT_EQ(c2.burns.size(), 2);
    const QString effect = c2.burns[1].changes.value(0).effect;
    EXPECT_TRUE(effect.contains("SECURE_BOOT_EN (secure boot can never be switched on)"))
        << effect.toStdString();
    EXPECT_TRUE(effect.contains("DIS_DOWNLOAD_MANUAL_ENCRYPT")) << effect.toStdString();
    const ReleaseSteps s3 = release_steps(developed_board("esp32s3"), "/dev/ttyUSB0", false);
    EXPECT_TRUE(s3.burns[1].changes.value(0).effect.contains("DIS_USB_SERIAL_JTAG"));
}

TEST(ReleaseMode, ABoardPartWayThroughIsFinishedFromWhatItHolds) {
    // The value burns landed, the write-protect and Secure Download Mode did not.
    EfuseState state = developed_board("esp32c3", "ESP32-C3 (QFN32) (revision v0.4)");
    state.crypt_count = 0b111;
    for (auto it = state.release.begin(); it != state.release.end(); ++it) {
        it.value() = 1;
    }
    state.manual_encrypt_disabled = true;
    ReleaseProgress progress = release_progress(state);
    EXPECT_TRUE(progress.started);
    EXPECT_FALSE(progress.done());
    EXPECT_EQ(state.describe().last(),
              "Release mode: started, NOT finished (DIS_ICACHE (write-protect), "
              "ENABLE_SECURITY_DOWNLOAD still to burn)");
    ReleaseSteps steps = release_steps(state, "/dev/ttyUSB0", false);
    ASSERT_EQ(steps.refusal, "");
    ASSERT_EQ(steps.burns.size(), 1);
    EXPECT_EQ(steps.burns[0].kind, StepKind::ProtectRelease);
    ASSERT_TRUE(steps.secure_download);

    // Then only Secure Download Mode; then nothing, and it says so.
    state.write_protected << "DIS_ICACHE";
    steps = release_steps(state, "/dev/ttyUSB0", false);
    EXPECT_TRUE(steps.burns.isEmpty());
    EXPECT_TRUE(steps.secure_download);
    state.secure_download = true;
    EXPECT_EQ(state.describe().last(), "Release mode: on (Secure Download Mode)");
    // A development board says nothing of release mode.
    EXPECT_FALSE(developed_board("esp32c3").describe().join('\n').contains("Release mode"));
}

TEST(ReleaseMode, WhatCannotBeKnownOrFinishedIsRefused) {
    EfuseState unknown = developed_board("esp32s3");
    unknown.release.remove("DIS_USB_JTAG");
    unknown.release_unknown << "DIS_USB_JTAG";
    EfuseState locked = developed_board("esp32c2");
    locked.counter_write_protected = true;
    EfuseState fresh = developed_board("esp32s3");
    fresh.key_protected = false;
    fresh.key_purpose = false;
    fresh.crypt_count = 0;
    const struct {
        const char* name;
        EfuseState state;
        QString refusal;
    } cases[] = {
        {"an eFuse the summary did not answer for", unknown,
         "The eFuse summary gave no readable state for DIS_USB_JTAG"},
        {"a counter write-protected short of its maximum", locked,
         "SPI_BOOT_CRYPT_CNT is write-protected at 0b001, short of 0b111"},
        {"no development mode yet", fresh, "Release mode comes after development mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReleaseSteps steps = release_steps(c.state, "/dev/ttyUSB0", false);
        EXPECT_TRUE(steps.refusal.startsWith(c.refusal)) << steps.refusal.toStdString();
        EXPECT_TRUE(steps.burns.isEmpty());
    }
}

}  // namespace
}  // namespace skarvel
