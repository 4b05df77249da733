// eFuse burning and the encryption status, against simulated boards in both
// launch forms: the exact command lines, the step order, failures, and
// cancellation.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <thread>

#include "core/cancel_token.h"
#include "core/efuse.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::BoardTest;

// The tests put their board on this one port. It is a constant outside the fixture so that the
// static helper burn() can use it too.
const QString kPort = QStringLiteral("SIM-EFUSE");

// Holds the board tests' shared tools: a key file, the recorded espefuse runs and scripted
// answers. What a burn did is judged from three sides, the command lines, the log and the
// simulated board's state.
class Efuse : public BoardTest {
  protected:
    // Writes the same bytes to the same path on each call, so a test may call it again and still
    // mean the same key.
    QString key() { return tree_.write("key.bin", testing::test_key(1)); }

    // The argument lists of the espefuse runs after the first `skip` runs.
    QList<QStringList> espefuse_runs(qsizetype skip = 0) {
        // The number to skip counts runs of every tool, not only espefuse. With a history of
        // esptool, espefuse, espefuse, skipping 2 leaves one entry. The first element of a run is
        // the tool's name, which mid(1) removes.
        QList<QStringList> runs;
        const auto history = sim_.history(kPort);
        for (qsizetype i = skip; i < history.size(); ++i) {
            if (history[i].first() == "espefuse") {
                runs << history[i].mid(1);
            }
        }
        return runs;
    }

    // The part that comes before each burn command. The confirmation switch belongs to the
    // expectation: without it espefuse waits for someone to type an answer.
    static QStringList burn(const QString& chip, const QStringList& tail) {
        return QStringList{"--chip", chip, "-p", kPort, "--do-not-confirm"} + tail;
    }

    void script(const QJsonArray& steps) { sim_.script(kPort, steps); }
};

// A TEST_P body runs only once its suite has been given parameters; this line supplies them, so
// each such test below runs in both launch forms.
SKARVEL_BOTH_LAUNCH_FORMS(Efuse);

// Each sequence is the key, then the crypt count, then the protections asked for, JTAG before
// download mode. The classic chip differs twice: its burn-key takes no purpose, and it needs a
// third mandatory step that sets FLASH_CRYPT_CONFIG to 15.
TEST_P(Efuse, BurnSequencesPerChipWithTheirOwnProtectionNames) {
    const struct {
        const char* chip;
        // The first flag closes UART download mode, the second JTAG. So {false, true} on esp32c3
        // burns DIS_PAD_JTAG only, and {true, false} on esp32p4 burns DIS_DOWNLOAD_MODE only.
        Protections protections;
        QStringList tails;  // burn commands, "|"-separated arguments
        QStringList log;    // the engine's own lines, in order
        // This name and the next are null when the protection is not asked for. The checks at the
        // end of the loop use that to decide what the board should show.
        const char* download_efuse;
        const char* jtag_efuse;
    } cases[] = {
        {"esp32s3",
         {},
         {"burn-key|BLOCK_KEY0|KEY|XTS_AES_128_KEY", "burn-efuse|SPI_BOOT_CRYPT_CNT|1"},
         {"Burning encryption key to BLOCK_KEY0 (XTS_AES_128_KEY)...",
          "Enabling flash encryption (SPI_BOOT_CRYPT_CNT)...",
          "SUCCESS: Flash encryption enabled!"},
         nullptr,
         nullptr},
        {"esp32",
         {},
         {"burn-key|flash_encryption|KEY", "burn-efuse|FLASH_CRYPT_CNT|1",
          "burn-efuse|FLASH_CRYPT_CONFIG|15"},
         {"Burning encryption key to BLOCK1 (flash_encryption)...",
          "Enabling flash encryption (FLASH_CRYPT_CNT)...",
          "Setting FLASH_CRYPT_CONFIG=0xF (ESP32)...", "SUCCESS: Flash encryption enabled!"},
         nullptr,
         nullptr},
        {"esp32",
         {true, true},
         {"burn-key|flash_encryption|KEY", "burn-efuse|FLASH_CRYPT_CNT|1",
          "burn-efuse|FLASH_CRYPT_CONFIG|15", "burn-efuse|JTAG_DISABLE|1",
          "burn-efuse|UART_DOWNLOAD_DIS|1"},
         {"Burning encryption key to BLOCK1 (flash_encryption)...",
          "Enabling flash encryption (FLASH_CRYPT_CNT)...",
          "Setting FLASH_CRYPT_CONFIG=0xF (ESP32)...", "Enabling JTAG_DISABLE...",
          "Enabling UART_DOWNLOAD_DIS (UART download disable)...",
          "SUCCESS: Flash encryption enabled!"},
         "UART_DOWNLOAD_DIS",
         "JTAG_DISABLE"},
        {"esp32s2",
         {true, true},
         {"burn-key|BLOCK_KEY0|KEY|XTS_AES_128_KEY", "burn-efuse|SPI_BOOT_CRYPT_CNT|1",
          "burn-efuse|HARD_DIS_JTAG|1", "burn-efuse|DIS_DOWNLOAD_MODE|1"},
         {"Burning encryption key to BLOCK_KEY0 (XTS_AES_128_KEY)...",
          "Enabling flash encryption (SPI_BOOT_CRYPT_CNT)...", "Enabling HARD_DIS_JTAG...",
          "Enabling DIS_DOWNLOAD_MODE (UART download disable)...",
          "SUCCESS: Flash encryption enabled!"},
         "DIS_DOWNLOAD_MODE",
         "HARD_DIS_JTAG"},
        {"esp32c3",
         {false, true},
         {"burn-key|BLOCK_KEY0|KEY|XTS_AES_128_KEY", "burn-efuse|SPI_BOOT_CRYPT_CNT|1",
          "burn-efuse|DIS_PAD_JTAG|1"},
         {"Burning encryption key to BLOCK_KEY0 (XTS_AES_128_KEY)...",
          "Enabling flash encryption (SPI_BOOT_CRYPT_CNT)...", "Enabling DIS_PAD_JTAG...",
          "SUCCESS: Flash encryption enabled!"},
         nullptr,
         "DIS_PAD_JTAG"},
        {"esp32p4",
         {true, false},
         {"burn-key|BLOCK_KEY0|KEY|XTS_AES_128_KEY", "burn-efuse|SPI_BOOT_CRYPT_CNT|1",
          "burn-efuse|DIS_DOWNLOAD_MODE|1"},
         {"Burning encryption key to BLOCK_KEY0 (XTS_AES_128_KEY)...",
          "Enabling flash encryption (SPI_BOOT_CRYPT_CNT)...",
          "Enabling DIS_DOWNLOAD_MODE (UART download disable)...",
          "SUCCESS: Flash encryption enabled!"},
         "DIS_DOWNLOAD_MODE",
         nullptr},
    };
    const QString key_file = key();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + (c.protections.any() ? " with protections" : ""));
        // Puts a blank board on the same port for each case. eFuse bits cannot be cleared, so a
        // board from the case before could not take a key again, and the comparison below expects
        // this case's runs alone.
        sim_.control({"create", "--port", kPort, "--chip", c.chip, "--replace"});
        log_.lines.clear();
        EXPECT_TRUE(burn_key_to_efuse(key_file, kPort, options(c.chip), c.protections));

        QList<QStringList> expected;
        for (const QString& tail : c.tails) {
            // The pattern is anchored so that only the argument that is exactly KEY becomes the
            // file path. BLOCK_KEY0 and XTS_AES_128_KEY contain the same letters and must stay as
            // they are.
            expected << burn(
                c.chip, tail.split('|').replaceInStrings(QRegularExpression("^KEY$"), key_file));
        }
        // Compares complete lists, so an extra burn, a missing one or a changed order fails.
        EXPECT_EQ(espefuse_runs(), expected);
        // The log also holds the tool's output, so only lines from the expected list are kept.
        // Comparing the result with that list then checks that each is present, in order and not
        // repeated.
        QStringList own;
        for (const QString& line : log_.lines) {
            if (c.log.contains(line)) {
                own << line;
            }
        }
        EXPECT_EQ(own, c.log) << log_.dump();

        // The right command lines are not enough: the simulated board must also have ended up with
        // a key and with encryption on.
        const QJsonObject board = sim_.show(kPort);
        EXPECT_TRUE(board["key_programmed"].toBool());
        EXPECT_TRUE(board["flash_encryption_enabled"].toBool());
        const QJsonObject efuses = board["efuses"].toObject();
        if (c.download_efuse) {
            EXPECT_EQ(efuses[c.download_efuse].toInt(), 1);
        }
        if (c.jtag_efuse) {
            EXPECT_EQ(efuses[c.jtag_efuse].toInt(), 1);
        }
        // Checked in both directions: a chip that was only asked to close JTAG must still have its
        // download mode open.
        EXPECT_EQ(board["download_mode_disabled"].toBool(), c.download_efuse != nullptr);
    }
}

TEST_P(Efuse, ChipIdInCapitalsGoesToTheToolInLowerCase) {
    sim_.create(kPort, "esp32s3");
    EXPECT_TRUE(burn_key_to_efuse(key(), kPort, options("ESP32S3")));
    // Only the first two arguments matter here; the complete command is covered by the sequence
    // test.
    EXPECT_EQ(espefuse_runs().first().mid(0, 2), (QStringList{"--chip", "esp32s3"}));
}

TEST_P(Efuse, AMissingKeyStartsNothing) {
    sim_.create(kPort, "esp32s3");
    // The second path exists but is a folder, so a mere check for existence would let it through
    // to the tool.
    for (const QString& path : {tree_.path("missing.bin"), tree_.mkdir("a-folder")}) {
        log_.lines.clear();
        EXPECT_FALSE(burn_key_to_efuse(path, kPort, options("esp32s3")));
        // The whole log is compared, so no step may be announced before the key file has been
        // checked.
        EXPECT_EQ(log_.lines, QStringList{"ERROR: Key not found: " + path});
    }
    // No tool ran for either path, not even one that only reads.
    EXPECT_TRUE(sim_.history(kPort).isEmpty());
}

TEST_P(Efuse, AFailedMandatoryStepEndsTheSequence) {
    sim_.create(kPort, "esp32s3");
    const QString key_file = key();
    ASSERT_TRUE(burn_key_to_efuse(key_file, kPort, options("esp32s3")));
    log_.lines.clear();
    // The key block is burned and read-protected now: a second burn is refused.
    EXPECT_FALSE(burn_key_to_efuse(key_file, kPort, options("esp32s3"), {true, true}));
    // The first two runs belong to the successful burn, key and crypt count. Exactly one more
    // means that the sequence ended at the refused burn-key.
    EXPECT_EQ(espefuse_runs(2).size(), 1);
    EXPECT_GE(log_.find("ERROR: A fatal error occurred: \tBLOCK_KEY0 is read-protected."), 0)
        << log_.dump();
    // find() gives -1 when no line matches. The log was cleared after the first burn, so that
    // burn's success line cannot be found here.
    EXPECT_EQ(log_.find("SUCCESS"), -1);
    EXPECT_FALSE(sim_.show(kPort)["download_mode_disabled"].toBool());
}

// A protection is an extra, not a mandatory step: with the key and count burned, the call still
// returns true. The warning is then the only sign that the board is less protected than asked. The
// two cases fail the later and the earlier protection in turn, so the second one shows that the
// sequence goes on.
TEST_P(Efuse, AFailedProtectionIsReportedAsNotActiveAndTheOtherStillRuns) {
    const struct {
        const char* refused;  // write-protected at 0: its burn fails
        const char* burned;
        const char* warning;
    } cases[] = {
        {"DIS_DOWNLOAD_MODE", "HARD_DIS_JTAG",
         "WARNING: DIS_DOWNLOAD_MODE was not burned: UART download mode is NOT disabled."},
        {"HARD_DIS_JTAG", "DIS_DOWNLOAD_MODE",
         "WARNING: HARD_DIS_JTAG was not burned: JTAG is NOT disabled."},
    };
    const QString key_file = key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        sim_.control({"create", "--port", kPort, "--chip", "esp32s2", "--replace"});
        sim_.set_efuse(kPort, c.refused, 0, /*write_protect=*/true);
        log_.lines.clear();
        EXPECT_TRUE(burn_key_to_efuse(key_file, kPort, options("esp32s2"), {true, true}));
        EXPECT_GE(log_.find(c.warning), 0) << log_.dump();
        // The success line comes last even after a warning, so it does not say that the
        // protections are active.
        EXPECT_EQ(log_.lines.last(), "SUCCESS: Flash encryption enabled!");
        const QJsonObject efuses = sim_.show(kPort)["efuses"].toObject();
        EXPECT_EQ(efuses[c.refused].toInt(), 0);
        EXPECT_EQ(efuses[c.burned].toInt(), 1);
    }
}

TEST_P(Efuse, StatusOfRealBoardsOnEveryKindOfChip) {
    const struct {
        const char* chip;
        // When true, a second tool run is expected: the eFuse summary, which does show a burned
        // key.
        bool uses_summary;  // no key marker in get-security-info even with a key
    } cases[] = {{"esp32s3", false}, {"esp32c2", true}, {"esp32", true}};
    const QString key_file = key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        sim_.control({"create", "--port", kPort, "--chip", c.chip, "--replace"});
        EncryptionStatus fresh = get_encryption_status(kPort, options(c.chip));
        EXPECT_FALSE(fresh.key_programmed);
        EXPECT_FALSE(fresh.flash_encryption_enabled);
        // Separates encryption that is known to be off from a state that could not be read; both
        // would leave the enabled flag false.
        EXPECT_TRUE(fresh.encryption_state_known);

        ASSERT_TRUE(burn_key_to_efuse(key_file, kPort, options(c.chip)));
        // The burn has already added runs to the history, so the query's own runs are counted from
        // here.
        const qsizetype before = sim_.history(kPort).size();
        log_.lines.clear();
        const EncryptionStatus burned = get_encryption_status(kPort, options(c.chip));
        EXPECT_TRUE(burned.key_programmed) << burned.text.toStdString();
        EXPECT_TRUE(burned.flash_encryption_enabled);
        EXPECT_EQ(log_.lines.first(), "Checking eFuse / encryption status...");
        // The summary is read only where the status query cannot show the key.
        EXPECT_EQ(sim_.history(kPort).size() - before, c.uses_summary ? 2 : 1);
        if (c.uses_summary) {
            EXPECT_EQ(log_.lines.last(),
                      "eFuse summary: flash encryption key is programmed (read-protected)");
        }
    }
}

// The tool's answer is scripted, so the reading of the output is tested apart from what a
// simulated board would say. Even a failed query is read: its exit status clears ok, while any
// markers it printed still set the flags.
TEST_P(Efuse, StatusFromEachKindOfOutput) {
    sim_.create(kPort, "esp32s3");
    const struct {
        const char* name;
        QByteArray out;
        int status;
        // Either spelling of the marker counts, with hyphens or underscores and with 128 or 256
        // bits. Key purposes of zero do not make a key.
        bool key;
        bool enabled;
        // Only certain status lines are repeated in the log. The lone 256-bit marker sets the key
        // flag without being echoed, and the chip id is dropped.
        QStringList echoed;
    } cases[] = {
        {"hyphenated 256-bit marker only", "Key: XTS-AES-256\n", 0, true, false, {}},
        {"enabled without a key marker",
         "Flash Encryption: Enabled\n",
         0,
         false,
         true,
         {"Flash Encryption: Enabled"}},
        {"status lines echoed trimmed; deprecated ones dropped",
         "   Flash Encryption: Disabled   \nFlash Encryption deprecated note\nKey Purposes: (0, "
         "0)\n"
         "Chip ID: 9\n",
         0,
         false,
         false,
         {"Flash Encryption: Disabled", "Key Purposes: (0, 0)"}},
        {"failed query: markers still count",
         "  BLOCK_KEY0 - XTS_AES_128_KEY\n",
         2,
         true,
         false,
         {"BLOCK_KEY0 - XTS_AES_128_KEY"}},
        {"nothing at all", "", 2, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text travels as hex, so its line breaks and leading spaces reach the reader
        // unchanged. The second step ends the tool run with the chosen status.
        sim_.script(kPort, QJsonArray{QJsonObject{{"stdout_hex", QString(c.out.toHex())}},
                                      QJsonObject{{"exit", c.status}}});
        log_.lines.clear();
        const EncryptionStatus status = get_encryption_status(kPort, options("esp32s3"));
        EXPECT_EQ(status.ok, c.status == 0);
        EXPECT_EQ(status.key_programmed, c.key);
        EXPECT_EQ(status.flash_encryption_enabled, c.enabled);
        // An exact comparison, which also proves that nothing else was logged, such as the
        // deprecated line.
        EXPECT_EQ(log_.lines, QStringList{"Checking eFuse / encryption status..."} + c.echoed);
    }
}

// A plain test without launch forms, since the parser works on text alone. Its two answers are
// optional: each stays empty when the summary has no line for it, which is different from false.
TEST(EfuseSummary, KeyAndCryptCountAreReadFromTheSummaryLines) {
    // The key's bytes stand on the line after the block's name. A read-protected block shows
    // question marks and -/- in place of its value, and that is what a burned key looks like.
    const QString classic_burned =
        "FLASH_CRYPT_CNT (BLOCK0)  Flash encryption is enabled if this field has an odd number of "
        "bits set = 1 R/W (0b0000001)\n"
        "BLOCK1 (BLOCK1)   Flash encryption key\n"
        "   = ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? "
        "?? ?? ?? ?? -/- \n";
    // The same block before a burn: all zeros and still R/W, which counts as no key.
    const QString classic_fresh =
        "FLASH_CRYPT_CNT (BLOCK0)  Flash encryption ... = 0 R/W (0b0000000)\n"
        "BLOCK1 (BLOCK1)   Flash encryption key\n"
        "   = 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00 R/W \n";
    const QString classic_two_bits = "FLASH_CRYPT_CNT (BLOCK0)  ... = 3 R/W (0b0000011)\n";
    // The first line also speaks of a flash encryption key, so the block has to be found by its
    // name and not by that phrase. Four question-mark groups are enough to recognise it; the full
    // 32 are not needed.
    const QString c2_burned =
        "XTS_KEY_LENGTH_256 (BLOCK0)   Flash encryption key length   = 256 bits key R/W (0b1)\n"
        "BLOCK_KEY0 (BLOCK3)   BLOCK_KEY0 - 256-bits. 256-bit key of Flash Encryption\n"
        "   = ?? ?? ?? ?? -/- \n";

    SummaryKeyState s = parse_efuse_summary(classic_burned, "BLOCK1 (BLOCK1)", "FLASH_CRYPT_CNT");
    // Comparing the optional with true fails for an empty answer as well, so no separate
    // has_value() check is needed.
    EXPECT_EQ(s.key_programmed, true);
    EXPECT_EQ(s.flash_encryption_enabled, true);
    s = parse_efuse_summary(classic_fresh, "BLOCK1 (BLOCK1)", "FLASH_CRYPT_CNT");
    EXPECT_EQ(s.key_programmed, false);
    EXPECT_EQ(s.flash_encryption_enabled, false);
    s = parse_efuse_summary(classic_two_bits, "BLOCK1 (BLOCK1)", "FLASH_CRYPT_CNT");
    // This text has no line for the key block, so nothing is claimed about the key.
    EXPECT_FALSE(s.key_programmed.has_value());
    EXPECT_EQ(s.flash_encryption_enabled, false);  // an even count: disabled again
    s = parse_efuse_summary(c2_burned, "BLOCK_KEY0 (BLOCK3)", "");
    EXPECT_EQ(s.key_programmed, true);
    // There is no crypt count line in this text, so the state of encryption stays open.
    EXPECT_FALSE(s.flash_encryption_enabled.has_value());
}

// Three calls on one board: without a key file nothing is burned, with one the key is burned, and
// the third finds the key already there. The count of espefuse runs goes 0, 2, 2.
TEST_P(Efuse, ReadinessBurnsOnlyWhenNoKeyIsFoundAndAKeyFileExists) {
    sim_.create(kPort, "esp32s3");
    EXPECT_FALSE(ensure_encryption_ready(kPort, "", options("esp32s3")));
    // Only the last six lines are compared, because the output of the status query comes before
    // them and is not the subject here.
    EXPECT_EQ(log_.lines.mid(log_.lines.size() - 6),
              (QStringList{"", "Flash encryption key is NOT programmed in eFuse yet.",
                           "ERROR: Cannot use on-chip encryption without a burned key.",
                           "  1. Generate Key",
                           "  2. Burn Key to Efuse  (or re-run Flash & Encrypt with key file set)",
                           "  3. Then Flash & Encrypt"}));
    EXPECT_TRUE(espefuse_runs().isEmpty());

    const QString key_file = key();
    log_.lines.clear();
    EXPECT_TRUE(ensure_encryption_ready(kPort, key_file, options("esp32s3")));
    EXPECT_GE(log_.find("Auto-burning key from: " + key_file), 0);
    // The key and the crypt count only: this path burns no protections.
    EXPECT_EQ(espefuse_runs().size(), 2);

    log_.lines.clear();
    EXPECT_TRUE(ensure_encryption_ready(kPort, key_file, options("esp32s3")));
    EXPECT_EQ(log_.lines.last(), "OK: Flash encryption key is programmed in eFuse.");
    EXPECT_EQ(espefuse_runs().size(), 2);  // nothing burned again
}

// A query that was cut off has found no key, just like a query of a blank board. Taking one for
// the other would burn a key after the user cancelled, and that cannot be undone.
TEST_P(Efuse, ACancelledStatusQueryNeverLeadsToABurn) {
    sim_.create(kPort, "esp32s3");
    // The query hangs for 30 seconds, so a cancel after 500 ms surely falls inside it.
    script({QJsonObject{{"sleep", 30}}});
    // The options hold only a pointer to the token and the canceller uses it from outside this
    // call, so it is declared before both and outlives them.
    CancelToken cancel;
    EngineOptions o = options("esp32s3");
    o.cancel = &cancel;
    testing::CancelAfter canceller(cancel, 500);
    EXPECT_FALSE(ensure_encryption_ready(kPort, key(), o));
    // Waits for the canceller to finish before the results are read.
    canceller.join();
    const auto history = sim_.history(kPort);
    ASSERT_EQ(history.size(), 1);
    // The one recorded run is the status query; a burn would have been an espefuse run.
    EXPECT_EQ(history.first().first(), "esptool");
    EXPECT_GE(log_.find("Cancelled"), 0) << log_.dump();
}

// A key without the crypt count leaves the board half burned, so once the first burn has started
// the mandatory steps run to their end. Cancelling only takes effect before the protections, each
// of which gets its own warning.
TEST_P(Efuse, ABurnInProgressIsNeverCutShort) {
    sim_.create(kPort, "esp32s3");
    // Each burn takes a second and succeeds.
    script(testing::slow_success(1));
    CancelToken cancel;
    EngineOptions o = options("esp32s3");
    o.cancel = &cancel;
    // At 300 ms the first burn, which takes a second, is still running.
    testing::CancelAfter canceller(cancel, 300);
    // The mandatory steps end; the protections asked for are left out.
    EXPECT_TRUE(burn_key_to_efuse(key(), kPort, o, {true, true}));
    canceller.join();
    // Four burns were asked for in total; the two mandatory ones ran.
    EXPECT_EQ(espefuse_runs().size(), 2);
    EXPECT_EQ(log_.find("ERROR: Cancelled"), -1) << log_.dump();
    EXPECT_GE(
        log_.find("WARNING: Cancelled before HARD_DIS_JTAG was burned: JTAG is NOT disabled."), 0);
    EXPECT_GE(log_.find("WARNING: Cancelled before DIS_DOWNLOAD_MODE was burned"), 0);

    // Cancelled before it starts: nothing is burned at all.
    log_.lines.clear();
    // The same options still point to the cancelled token, so this call is refused before its
    // first step and the count stays at two.
    EXPECT_FALSE(burn_key_to_efuse(key(), kPort, o));
    EXPECT_EQ(espefuse_runs().size(), 2);
    EXPECT_EQ(log_.lines, QStringList{"ERROR: Cancelled: no eFuse was burned."});
}

TEST_P(Efuse, ATooOldToolIsNamed) {
    sim_.create(kPort, "esp32s3");
    // Plays a tool that rejects the hyphenated command name with a usage message and exit status
    // 2.
    script({QJsonObject{{"stderr",
                         "usage: espefuse.py [-h] ...\nespefuse.py: error: argument "
                         "operation: invalid choice: 'burn-key'\n"}},
            QJsonObject{{"exit", 2}}});
    EXPECT_FALSE(burn_key_to_efuse(key(), kPort, options("esp32s3")));
    // The last line turns the tool's usage message into what the user can do about it.
    EXPECT_EQ(log_.lines.last(),
              "ERROR: The device tool does not know this command line: Skarvel needs esptool 5 or "
              "later (pip install \"esptool>=5\").");
}

// The summary is only shown, never judged: the calls are checked through the log alone.
TEST_P(Efuse, SummaryGoesToTheLogWhateverItsOutcome) {
    sim_.create(kPort, "esp32s3");
    run_efuse_summary(kPort, options("esp32s3"));
    EXPECT_GE(log_.find("KEY_PURPOSE_0 (BLOCK0)"), 0) << log_.dump();
    log_.lines.clear();
    // There is no board on this port, so the tool fails, and its message must reach the log marked
    // as an error instead of being lost.
    run_efuse_summary("SIM-NOWHERE", options("esp32s3"));
    EXPECT_GE(log_.find("ERROR: A fatal error occurred: Could not open SIM-NOWHERE"), 0)
        << log_.dump();
}

}  // namespace
}  // namespace skarvel
