// Proof that each write landed, end to end on simulated boards: encrypted
// writes verified against the key file before the board restarts, the first
// boot watched on the board's pseudo-terminal, protections only after both,
// the key checked against the board by reading its flash back, and every
// way the proof can fail ending failed.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/resource.h>

#include <csignal>
#endif

#include "core/chip_profiles.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "core/tools/tool_workspace.h"
#include "core/proof/verify.h"
#include "tests/support/scoped_env.h"

namespace skarvel {
namespace {

using testing::BootPort;

// The index of the first run in `history` whose arguments hold every one of
// `words`, from `from` on; -1 when there is none.
qsizetype find_run(const QList<QStringList>& history, const QStringList& words,
                   qsizetype from = 0) {
    for (qsizetype i = from; i < history.size(); ++i) {
        bool all = true;
        for (const QString& word : words) {
            all = all && history[i].contains(word);
        }
        if (all) {
            return i;
        }
    }
    return -1;
}

class Proof : public testing::BoardTest {
  protected:
    // The watch reads 5 s by default; the simulated boards have said all
    // they say within one.
    testing::ScopedEnv scale_{"SKARVEL_TIMEOUT_SCALE", "0.4"};

    QString key_a() { return tree_.write("keys/a.bin", testing::test_key(1)); }
    QString key_b() { return tree_.write("keys/b.bin", testing::test_key(2)); }

    OperationParams watched(const QString& port, const QString& chip, const QString& key,
                            const FirmwareSet& set) {
        OperationParams params = testing::operation_params(port, chip, key, set);
        params.boot_watch = true;
        return params;
    }

    // A board whose key (from `key`) is burned and whose encryption is on,
    // its flash still erased.
    void encrypted_board(const QString& port, const QString& chip, const QString& key) {
        sim_.burn_state(port, "half-burned", key);
        sim_.set_efuse(port, chip_profile(chip).efuses.crypt_cnt, 1);
    }
};

SKARVEL_DEVELOPMENT_FORM(Proof);

TEST_P(Proof, AVerifiedWriteThatBootsAndOnlyThenTheProtections) {
    const QString key = key_a();
    for (const char* chip : {"esp32", "esp32s3", "esp32c6"}) {
        SCOPED_TRACE(chip);
        BootPort board(sim_, chip);
        const testing::ArduinoBuild build(tree_, QString("build-") + chip, 1, chip);
        OperationParams params = watched(board.port(), chip, key, build.set);
        params.jtag_disable = true;
        params.uart_disable = true;
        const OperationResult result = run("encrypt_flash", params);
        ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log_.dump();
        EXPECT_EQ(result.message, "Flashed and encrypted 4 image(s) on device");

        const QList<QStringList> history = sim_.history(board.port());
        const qsizetype write = find_run(history, {"write-flash", "--encrypt"});
        const qsizetype verify = find_run(history, {"verify-flash"}, write);
        const qsizetype restart = find_run(history, {"hard-reset"});
        const qsizetype jtag =
            find_run(history, {"burn-efuse", chip_profile(chip).efuses.jtag_disable}, write);
        const qsizetype download =
            find_run(history, {"burn-efuse", chip_profile(chip).efuses.download_disable}, write);
        ASSERT_GE(write, 0);
        // The write stays in the bootloader, keeps the header, and is
        // proven before the board runs it; protections come last.
        EXPECT_TRUE(history[write].contains("no-reset-stub"));
        EXPECT_EQ(history[write].count("keep"), 3);
        EXPECT_GT(verify, write);
        EXPECT_GT(restart, verify);
        EXPECT_GT(jtag, restart);
        EXPECT_GT(download, jtag);
        EXPECT_GE(log_.find("OK: every image in flash is what"), 0) << log_.dump();
        EXPECT_GE(log_.find("OK: The board boots: flash encryption is enabled ("), 0)
            << log_.dump();
        EXPECT_GE(log_.find("  | "), 0);  // the captured lines are in the log
    }
}

TEST_P(Proof, ABoardWithAnotherKeyFailsTheProofAndRefusesCopies) {
    const QString key = key_a();
    const QString other = key_b();
    BootPort board(sim_, "esp32c3");
    encrypted_board(board.port(), "esp32c3", other);
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32c3");
    OperationParams params = watched(board.port(), "esp32c3", key, build.set);
    params.jtag_disable = true;
    const OperationResult result = run("encrypt_flash", params);
    ASSERT_FALSE(result.success) << log_.dump();
    EXPECT_TRUE(result.message.contains("the key burned into this board is not this key file"))
        << result.message.toStdString();
    EXPECT_TRUE(result.message.contains("left in its bootloader")) << result.message.toStdString();
    const QList<QStringList> history = sim_.history(board.port());
    const qsizetype write = find_run(history, {"write-flash"});
    EXPECT_EQ(find_run(history, {"hard-reset"}, write), -1) << "restarted into it";
    EXPECT_EQ(find_run(history, {"burn-efuse", "DIS_PAD_JTAG"}), -1) << "protected it";

    // Its flash now holds firmware encrypted with its own key: copies made
    // with this key file are refused before anything is written.
    ASSERT_TRUE(run("encrypt", testing::operation_params({}, "esp32c3", key, build.set)).success);
    const qsizetype before = sim_.history(board.port()).size();
    const OperationResult copies =
        run("flash", testing::operation_params(board.port(), "esp32c3", key, build.set));
    ASSERT_FALSE(copies.success) << log_.dump();
    EXPECT_TRUE(copies.message.contains("does not decrypt with " + key))
        << copies.message.toStdString();
    EXPECT_EQ(find_run(sim_.history(board.port()), {"write-flash"}, before), -1);
}

TEST_P(Proof, BurnKeyDisablesDownloadOnlyOverFirmwareThatDecryptsWithTheKey) {
    const QString key = key_a();
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32s3");
    const QString port = "SIM-BK";
    OperationParams params = testing::operation_params(port, "esp32s3", key, build.set);
    params.uart_disable = true;
    const struct {
        const char* flash;
        const char* holds;
    } refused[] = {{"erased", "nothing (erased)"}, {"plaintext", "plaintext firmware"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.flash);
        sim_.replace(port, "esp32s3");
        if (QLatin1String(c.flash) == QLatin1String("plaintext")) {
            ASSERT_TRUE(run("flash_plain", params).success) << log_.dump();
        }
        const OperationResult result = run("burn_key", params);
        ASSERT_FALSE(result.success);
        EXPECT_TRUE(result.message.contains(c.holds)) << result.message.toStdString();
        EXPECT_TRUE(result.message.contains("full process or Flash & Encrypt"));
        EXPECT_TRUE(sim_.burns(port).isEmpty());
    }
    // Copies made with the key, written before the key is burned: now the
    // key and download-mode disable may go in.
    sim_.replace(port, "esp32s3");
    ASSERT_TRUE(run("encrypt", params).success);
    ASSERT_TRUE(run("flash", params).success) << log_.dump();
    const OperationResult result = run("burn_key", params);
    ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log_.dump();
    const QList<QStringList> burns = sim_.burns(port);
    ASSERT_FALSE(burns.isEmpty());
    EXPECT_TRUE(burns.first().contains("burn-key"));
    EXPECT_TRUE(burns.last().contains("DIS_DOWNLOAD_MODE"));
    EXPECT_TRUE(sim_.boots(port).first) << sim_.boots(port).second.toStdString();
}

TEST_P(Proof, BurnKeyOnAnEncryptedBoardBurnsOnlyTheProtections) {
    const QString key = key_a();
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32c3");
    const QString port = "SIM-PROT";
    sim_.create(port, "esp32c3");
    OperationParams params = testing::operation_params(port, "esp32c3", key, build.set);
    ASSERT_TRUE(run("encrypt_flash", params).success) << log_.dump();
    const qsizetype burned = sim_.burns(port).size();

    // Nothing asked for: nothing to burn.
    EXPECT_FALSE(run("burn_key", params).success);
    params.jtag_disable = true;
    const OperationResult result = run("burn_key", params);
    ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log_.dump();
    const QList<QStringList> burns = sim_.burns(port).mid(burned);
    ASSERT_EQ(burns.size(), 1);
    EXPECT_TRUE(burns.first().contains("DIS_PAD_JTAG"));
    EXPECT_GE(log_.find("firmware that decrypts with " + key), 0) << log_.dump();
}

TEST_P(Proof, AFirstBootNotSeenBurnsNoProtectionAndIsSaidInWords) {
    const QString key = key_a();
    const struct {
        const char* name;
        const char* fault;  // on the board before the run
        bool app_only;      // only an application: the board has no bootloader and loops
        const char* message;
    } cases[] = {
        {"silent", "silent-boot", false, "The boot was NOT seen: nothing was heard"},
        {"boot loop", "none", true, "does NOT boot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootPort board(sim_, "esp32s3");
        if (QLatin1String(c.fault) != QLatin1String("none")) {
            sim_.fault(board.port(), c.fault);
        }
        testing::ArduinoBuild build(tree_, QString("build-") + c.name, 1, "esp32s3");
        if (c.app_only) {
            build.set.bootloader.clear();
            build.set.partition.clear();
            build.set.boot_app0.clear();
        }
        OperationParams params = watched(board.port(), "esp32s3", key, build.set);
        params.jtag_disable = true;
        const OperationResult result = run("encrypt_flash", params);
        ASSERT_FALSE(result.success) << log_.dump();
        EXPECT_TRUE(result.message.contains(c.message)) << result.message.toStdString();
        EXPECT_TRUE(result.message.contains("Disable JTAG (DIS_PAD_JTAG)"))
            << result.message.toStdString();
        // Where the board may well boot, the way to finish it is named.
        EXPECT_EQ(result.message.contains("Burn Key to Efuse can add"), !c.app_only)
            << result.message.toStdString();
        EXPECT_GE(log_.find("JTAG is NOT disabled"), 0) << log_.dump();
        EXPECT_EQ(find_run(sim_.history(board.port()), {"burn-efuse", "DIS_PAD_JTAG"}), -1);
    }
    // Nothing waiting for the boot: a verified write that was not heard
    // booting stands, and the result says so in words.
    BootPort quiet(sim_, "esp32s3");
    sim_.fault(quiet.port(), "silent-boot");
    const testing::ArduinoBuild build(tree_, "build-quiet", 1, "esp32s3");
    const OperationResult result = run("encrypt_flash", watched(quiet.port(), "esp32s3", key,
                                                                build.set));
    ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log_.dump();
    EXPECT_EQ(result.message,
              "Flashed and encrypted 4 image(s) on device; first boot NOT seen (see the log)");
    EXPECT_GE(log_.find("WARNING: The boot was NOT seen: nothing was heard"), 0) << log_.dump();
}

TEST_P(Proof, CopiesOnABoardWithoutEncryptionAreSaidToWaitForTheKey) {
    const QString key = key_a();
    BootPort board(sim_, "esp32c3");  // fresh: no key, encryption off
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32c3");
    ASSERT_TRUE(run("encrypt", testing::operation_params({}, "esp32c3", key, build.set)).success);
    const OperationResult result = run("flash", watched(board.port(), "esp32c3", key, build.set));
    ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log_.dump();
    EXPECT_EQ(result.message, "Flashed 4 encrypted image(s); the board boots them only once the "
                              "same key is burned (Burn Key to Efuse)");
    EXPECT_GE(log_.find("WARNING: Flash encryption is off on this board: it boots these copies "
                        "only once the key they were made with (" + key + ") is burned"), 0)
        << log_.dump();
    // The loop it is bound to show until then is not watched for.
    EXPECT_EQ(log_.find("Watching the first boot"), -1) << log_.dump();
}

TEST_P(Proof, APortNamedLikeASubCommandChangesNoScratchFile) {
    // The verification's files are found from the end of its arguments, never
    // by looking for the sub-command's name, which a port can carry too.
    const QString key = key_a();
    sim_.create("verify-flash", "esp32c3");
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32c3");
    const OperationResult result =
        run("encrypt_flash", testing::operation_params("verify-flash", "esp32c3", key, build.set));
    ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log_.dump();
    EXPECT_GE(log_.find("OK: every image in flash is what"), 0) << log_.dump();
}

TEST_P(Proof, ProtectionsAfterAWriteNeedTheBootWatch) {
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32s3");
    sim_.create("SIM-NW", "esp32s3");
    OperationParams params = testing::operation_params("SIM-NW", "esp32s3", key_a(), build.set);
    params.uart_disable = true;  // the watch is off in these parameters
    const OperationResult result = run("encrypt_flash", params);
    ASSERT_FALSE(result.success);
    EXPECT_TRUE(result.message.contains("boot watch is off")) << result.message.toStdString();
    EXPECT_TRUE(sim_.burns("SIM-NW").isEmpty());
}

// The classic ESP32 ignores its download-disable eFuse before revision 3:
// burned there, it would read as burned and protect nothing. espefuse does
// not say the revision, so it is read with esptool before anything else.
TEST_P(Proof, DownloadModeOnAClassicChipBeforeRevisionThreeIsRefusedBeforeAnyBurn) {
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32");
    const struct {
        const char* chip_type;
        const char* says;
    } cases[] = {
        {"ESP32-D0WDQ6 (revision v1.0)", "this chip is revision 1 (ESP32-D0WDQ6 (revision v1.0)"},
        {"ESP32-D0WDQ6", "this chip's revision could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip_type);
        sim_.control({"create", "--port", "SIM-OLD", "--chip", "esp32", "--replace",
                      "--chip-type", c.chip_type});
        OperationParams params = watched("SIM-OLD", "esp32", key_a(), build.set);
        params.uart_disable = true;
        const OperationResult result = run("full", params);
        ASSERT_FALSE(result.success);
        EXPECT_TRUE(result.message.contains("UART_DOWNLOAD_DIS disables UART download mode only "
                                            "on ESP32 (classic) revision 3 and later"))
            << result.message.toStdString();
        EXPECT_TRUE(result.message.contains(c.says)) << result.message.toStdString();
        EXPECT_TRUE(sim_.burns("SIM-OLD").isEmpty());
        EXPECT_EQ(find_run(sim_.history("SIM-OLD"), {"write-flash"}), -1);
    }
}

TEST_P(Proof, SecureDownloadModeWritesOnlyUnverifiedAndOnlyWhenAccepted) {
    const QString key = key_a();
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32s3");
    const QString port = "SIM-SDM";
    sim_.create(port, "esp32s3");
    encrypted_board(port, "esp32s3", key);
    sim_.set_efuse(port, "ENABLE_SECURITY_DOWNLOAD", 1);
    ASSERT_TRUE(run("encrypt", testing::operation_params({}, "esp32s3", key, build.set)).success);
    for (const char* operation : {"encrypt_flash", "flash"}) {
        SCOPED_TRACE(operation);
        OperationParams params = testing::operation_params(port, "esp32s3", key, build.set);
        const qsizetype before = sim_.history(port).size();
        const OperationResult refused = run(operation, params);
        ASSERT_FALSE(refused.success) << log_.dump();
        EXPECT_TRUE(refused.message.contains("--no-verify")) << refused.message.toStdString();
        EXPECT_EQ(find_run(sim_.history(port), {"write-flash"}, before), -1);

        params.no_verify = true;
        const OperationResult result = run(operation, params);
        ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log_.dump();
        EXPECT_TRUE(result.message.endsWith("written, NOT verified (Secure Download Mode)"))
            << result.message.toStdString();
        const QList<QStringList> history = sim_.history(port);
        EXPECT_EQ(find_run(history, {"verify-flash"}, before), -1);
        EXPECT_GE(find_run(history, {"write-flash", "hard-reset"}, before), 0);
    }
    EXPECT_TRUE(sim_.boots(port).first) << sim_.boots(port).second.toStdString();
}

TEST_P(Proof, AProofThatCannotBeHadIsNeverSuccess) {
    testing::ScopedEnv fast{"SKARVEL_TIMEOUT_SCALE", "0.05"};
    const QString key = key_a();
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32s3");
    const struct {
        const char* name;
        QStringList fault;
        const char* message;
    } cases[] = {
        {"verify hangs", {"hang", "--command", "verify-flash"}, "could not be verified"},
        {"verify dies", {"die", "--command", "verify-flash"}, "could not be verified"},
        {"unplugged before the verify", {"unplug", "--command", "verify-flash"},
         "could not be verified"},
        {"unplugged before the restart", {"unplug", "--command", "read-mac"},
         "could not be restarted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.replace("SIM-F", "esp32s3");
        sim_.control(QStringList{"fault", "SIM-F"} + c.fault);
        OperationParams params = testing::operation_params("SIM-F", "esp32s3", key, build.set);
        const OperationResult result = run("encrypt_flash", params);
        ASSERT_FALSE(result.success) << log_.dump();
        EXPECT_TRUE(result.message.contains(c.message)) << result.message.toStdString();
        EXPECT_FALSE(result.message.startsWith("Success"));
    }
}

#ifdef Q_OS_UNIX
// An offline copy serves a verify as its expected ciphertext only where it
// is that ciphertext's size, and never makes a wrong flash pass: a copy made
// with another key fails the verify as the flash would.
TEST_P(Proof, AnOfflineCopyServesTheVerifyWithoutASecondEncryption) {
    const QString key = key_a();
    sim_.create("SIM-COPY", "esp32c3");
    const testing::ArduinoBuild build(tree_, "build", 1, "esp32c3");
    ASSERT_TRUE(run("encrypt_flash", testing::operation_params("SIM-COPY", "esp32c3", key,
                                                               build.set))
                    .success)
        << log_.dump();
    const QString image = build.set.app;
    // The copies espsecure makes of the application, with each key.
    const auto copy_with = [&](const QString& with, const QString& name) {
        EXPECT_TRUE(run("encrypt", testing::operation_params({}, "esp32c3", with, build.set))
                        .success)
            << log_.dump();
        const QString made = QFileInfo(image).absolutePath() + "/" +
                             QFileInfo(image).completeBaseName() + ".enc.bin";
        EXPECT_TRUE(QFile::rename(made, tree_.path(name))) << made.toStdString();
        return tree_.path(name);
    };
    const QString own = copy_with(key, "own.enc.bin");
    const QString other = copy_with(key_b(), "other.enc.bin");
    const QString short_copy = tree_.write("short.enc.bin", QByteArray(1024, '\x5a'));
    const PlanStep step = verify_step("esp32c3", "SIM-COPY", key,
                                      {FlashImage{0x10000, image, QStringLiteral("Application")}});
    const struct {
        const char* name;
        QString copy;
        bool passes;
        bool encrypts;  // espsecure made the expected ciphertext itself
    } cases[] = {
        {"its own copy", own, true, false},
        {"a copy of another size", short_copy, true, true},
        {"a copy with another key", other, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype offline = sim_.offline_history().size();
        const QString problem =
            run_verify(step, key, options("esp32c3"), {{copy_key(image, 0x10000), c.copy}});
        EXPECT_EQ(problem.isEmpty(), c.passes) << problem.toStdString();
        EXPECT_EQ(sim_.offline_history().size() > offline, c.encrypts);
    }
}

// A disk that fills up, as this process and the tools it starts see it: a
// file-size limit, with the signal that would end the process ignored so
// that writes fail as they do on a full disk.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) : old_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*old_signal_)(int);
};

TEST_P(Proof, AFullDiskWhileComputingTheProofIsAClearErrorAndLeavesNothing) {
    const QString key = key_a();
    const QString image = tree_.write("build/app.bin", testing::app_image(256 * 1024, 3));
    const QString scratch = QFileInfo(scratch_path(QStringLiteral("probe"))).absolutePath();
    const QStringList before = QDir(scratch).entryList(QDir::Files);
    const PlanStep step = verify_step("esp32s3", "SIM-V", key,
                                      {FlashImage{0x10000, image, QStringLiteral("Application")}});
    QString problem;
    {
        const FileSizeLimit full(64 * 1024);
        problem = run_verify(step, key, options("esp32s3"));
    }
    EXPECT_TRUE(problem.startsWith("The written images could not be verified: the expected "
                                   "ciphertext of " + image + " could not be prepared (cannot "
                                   "write "))
        << problem.toStdString();
    EXPECT_EQ(QDir(scratch).entryList(QDir::Files), before);
    EXPECT_EQ(log_.find("Verifying the written images"), -1) << log_.dump();
}
#endif

}  // namespace
}  // namespace skarvel
