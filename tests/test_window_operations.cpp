// Operations started from the window, through the real widgets and the real
// worker, against a simulated board: both tabs end to end, confirmation,
// failures, one operation at a time, cancel, and closing while one runs.

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <csignal>
#include <cstring>

#include "core/constants.h"
#include "core/operations/operation.h"
#include "tests/support/board_test.h"
#include "tests/support/dialog_answers.h"
#include "tests/support/partition_tables.h"
#include "tests/support/qt_print.h"
#include "tests/support/sim_boards.h"
#include "tests/support/scoped_env.h"
#include "tests/support/window_operations_test.h"
#include "tests/support/window_test.h"
#include "ui/flash_map.h"
#include "ui/main_window.h"
#include "ui/termination.h"
#include "ui/theme.h"
#include "ui/worker.h"

namespace skarvel {
namespace {

using testing::WindowOperations;
using testing::kPort;
using testing::kStamped;

TEST_F(WindowOperations, SimulatedBoardsAreListedInDemoMode) {
    EXPECT_NE(w().port_combo->findText(kPort), -1);
}

TEST_F(WindowOperations, TheRecommendedFlowAcrossBothTabs) {
    // The board's boot log on a pseudo-terminal, watched after every write
    // as the Settings tab has it by default.
    testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.4");
    testing::BootPort board(sim_, "esp32s3");
    const QString port = board.port();
    w().port_combo->setCurrentText(port);
    w().boot_watch->setChecked(true);

    // 1. Boot test with plaintext.
    run(w().flash_plain_btn);
    expect_complete(w().fw_log, "flash_plain",
                    QString::fromUtf8("Flashed 4 plaintext image(s) \u2014 chip should boot now"));
    EXPECT_TRUE(sim_.boots(port).first);
    EXPECT_TRUE(testing::pane_lines(w().fw_log).join('\n').contains("OK: The board boots"));

    // 2. A new key from the key group: it lands in the key field and the settings.
    // The operation chosen stays chosen.
    w().key_edit->setText(tree_.path("keys/new/"));
    w().tabs->setCurrentIndex(1);
    choose("full");
    run(w().generate_key_btn);
    EXPECT_EQ(w().tabs->currentIndex(), 0);
    EXPECT_EQ(w()._selected_mode(), "full");
    const QString written =
        QDir::toNativeSeparators(tree_.path("keys/new/flash_encryption_key.bin"));
    expect_complete(w().log_area, "generate_key", "Key generated: " + written);
    EXPECT_EQ(w().key_edit->text(), written);
    EXPECT_EQ(QSettings(COMPANY, APP_NAME).value("key_file").toString(), written);

    // 3. Offline copies.
    run(w().encrypt_btn);
    expect_complete(w().fw_log, "encrypt", "Encrypted 4 file(s)");
    EXPECT_TRUE(QFileInfo::exists(*encrypted_copy_name(firmware_.app)));

    // 4. Flash & Encrypt: confirmed, burns the key, then writes.
    answers_.message_box_action(BURN_ACTION);
    run(w().enc_flash_btn);
    ASSERT_EQ(answers_.boxes().size(), 1);
    EXPECT_EQ(answers_.boxes().first().title, "Permanent change");
    expect_complete(w().fw_log, "encrypt_flash", "Flashed and encrypted 4 image(s) on device");
    EXPECT_TRUE(sim_.boots(port).first);
    EXPECT_TRUE(testing::pane_lines(w().fw_log).join('\n').contains(
        "OK: The board boots: flash encryption is enabled ("));

    // 5. The offline copies, made with the same key, boot too.
    run(w().flash_btn);
    expect_complete(w().fw_log, "flash", "Flashed 4 encrypted image(s)");
    EXPECT_TRUE(sim_.boots(port).first);

    // 6. Chip information.
    run(w().chip_info_btn);
    expect_complete(w().log_area, "chip_info", "Chip info retrieved");
    EXPECT_TRUE(testing::pane_lines(w().log_area).join('\n').contains("ESP32-S3 CHIP INFORMATION"));
}

TEST_F(WindowOperations, TheOperationsTabRunsEachOfItsOperations) {
    const struct {
        const char* mode;
        bool confirmed;
        QString message;
    } steps[] = {
        {"burn_key", true, "Key burned successfully"},
        {"encrypt", false, "Encrypted 4 file(s)"},
        {"flash", false, "Flashed 4 encrypted image(s)"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.mode);
        choose(step.mode);
        if (step.confirmed) {
            answers_.message_box_action(BURN_ACTION);
        }
        run(w().execute_btn);
        expect_complete(w().log_area, step.mode, step.message);
    }
    EXPECT_TRUE(sim_.boots(kPort).first);

    // The full process on a fresh board, with an existing key.
    sim_.control({"create", "--port", kPort, "--chip", "esp32s3", "--replace"});
    choose("full");
    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    expect_complete(w().log_area, "full", "Full process completed");
    EXPECT_TRUE(
        testing::pane_lines(w().log_area).join('\n').contains("Using existing key: " + key_));
    EXPECT_TRUE(sim_.boots(kPort).first);
}

TEST_F(WindowOperations, TheQuestionComesAfterTheChecksAndNamesEveryBurn) {
    // An incomplete firmware set: the validation box, and no question at all.
    use_firmware({});
    w().log_area->setPlainText("earlier output");
    choose("full");
    answers_.message_box(QMessageBox::Ok);
    w().execute_btn->click();
    EXPECT_EQ(answers_.boxes().last().title, "Validation");
    EXPECT_TRUE(answers_.boxes().last().text.startsWith(
        "All four binaries are required (bootloader, partition, boot_app0, app).\n\n"));
    EXPECT_EQ(testing::pane_lines(w().log_area), QStringList{"earlier output"});
    EXPECT_EQ(w().status_text->text(), "Ready");
    EXPECT_TRUE(sim_.history(kPort).isEmpty());

    // A complete set: the checks run, then the question names what would burn.
    use_firmware(testing::ArduinoBuild(tree_).set);
    answers_.message_box(QMessageBox::Cancel);
    run(w().execute_btn);
    EXPECT_EQ(answers_.boxes().last().title, "Permanent change");
    const QString question = answers_.boxes().last().text;
    EXPECT_TRUE(question.startsWith(
        "This can burn the encryption key into the chip.\n\nFlash encryption cannot be "
        "turned off afterwards.\nKeep a copy of the key file before you continue.\n\n"))
        << question.toStdString();
    EXPECT_TRUE(question.contains("These eFuses will be burned on " + kPort + ":"));
    EXPECT_TRUE(question.contains("BLOCK_KEY0: empty \u2192 key SHA-256 "));
    EXPECT_TRUE(question.contains("SPI_BOOT_CRYPT_CNT: 0b000 \u2192 0b001"));
    EXPECT_TRUE(question.endsWith("\n\nContinue?"));
    // The button names the act; Enter (the default) cancels.
    EXPECT_EQ(answers_.boxes().last().action_buttons, QStringList{"Burn eFuses"});
    EXPECT_EQ(answers_.boxes().last().default_button, QMessageBox::Cancel);
    // Cancel means nothing: no burn, no write, no failure shown.
    EXPECT_TRUE(sim_.burns(kPort).isEmpty());
    EXPECT_EQ(w().status_text->text(), "Ready");
    EXPECT_EQ(w().statusBar()->currentMessage(), "Not confirmed: nothing was done.");
    EXPECT_TRUE(testing::pane_lines(w().log_area).last().endsWith(
        "Not confirmed: nothing was done."));
}

TEST_F(WindowOperations, TheQuestionNamesALostDownloadModeAndAHalfBurnedBoard) {
    w().uart_disable->setChecked(true);
    w().boot_watch->setChecked(true);  // the protections wait for a boot seen
    choose("full");
    answers_.message_box(QMessageBox::Cancel);
    run(w().execute_btn);
    const QString question = answers_.boxes().last().text;
    EXPECT_TRUE(question.contains("\"Disable UART download mode\" is checked: once the firmware "
                                  "has been written, verified and seen to boot, this board can "
                                  "never be flashed over its serial port again"))
        << question.toStdString();
    EXPECT_TRUE(question.contains("DIS_DOWNLOAD_MODE: 0 \u2192 1"));

    // Burn Key to Efuse alone over empty flash would strand the board: no
    // question, a refusal that points to the flows that prove a boot first.
    choose("burn_key");
    answers_.message_box(QMessageBox::Ok);
    run(w().execute_btn);
    EXPECT_EQ(answers_.boxes().last().title, "Burn Key to Efuse failed");
    EXPECT_TRUE(answers_.boxes().last().text.contains("Use the full process or Flash & Encrypt"))
        << answers_.boxes().last().text.toStdString();
    EXPECT_TRUE(sim_.burns(kPort).isEmpty());
    // A half-burned board without firmware at hand: its key cannot be compared.
    w().uart_disable->setChecked(false);
    sim_.burn_state(kPort, "half-burned", key_);
    choose("burn_key");
    answers_.message_box(QMessageBox::Cancel);
    run(w().execute_btn);
    EXPECT_TRUE(answers_.boxes().last().text.contains(
        "The burned key cannot be compared with the key file"));
    EXPECT_TRUE(sim_.burns(kPort).isEmpty());
    // Operations that cannot burn never ask.
    choose("generate_key");
    const qsizetype asked = answers_.boxes().size();
    run(w().execute_btn);
    EXPECT_EQ(answers_.boxes().size(), asked);
}

TEST_F(WindowOperations, AWriteThatCannotBeVerifiedNeedsTheBoxTicked) {
    // Key and encryption in place, and Secure Download Mode: nothing to
    // burn, but nothing written can be read back either.
    sim_.burn_state(kPort, "half-burned", key_);
    sim_.set_efuse(kPort, "SPI_BOOT_CRYPT_CNT", 1);
    sim_.set_efuse(kPort, "ENABLE_SECURITY_DOWNLOAD", 1);
    const auto wrote = [this] {
        for (const QStringList& run : sim_.history(kPort)) {
            if (run.contains("write-flash")) {
                return true;
            }
        }
        return false;
    };
    answers_.message_box_action(WRITE_ACTION);  // the button, but the box left empty
    run(w().enc_flash_btn);
    ASSERT_EQ(answers_.boxes().size(), 1);
    EXPECT_EQ(answers_.boxes().last().check_box,
              "Write without verification (Secure Download Mode)");
    EXPECT_TRUE(answers_.boxes().last().text.contains("Secure Download Mode"))
        << answers_.boxes().last().text.toStdString();
    EXPECT_FALSE(wrote());
    EXPECT_EQ(w().statusBar()->currentMessage(), "Not confirmed: nothing was done.");

    answers_.message_box_action(WRITE_ACTION, true);
    run(w().enc_flash_btn);
    EXPECT_TRUE(wrote());
    EXPECT_EQ(w().statusBar()->currentMessage(),
              "Success: Flashed and encrypted 4 image(s) on device: written, NOT verified "
              "(Secure Download Mode)");
    // Done, but not all well: the header says so in the warning colour.
    EXPECT_TRUE(w().status_dot->styleSheet().contains(COLORS.warning));
}

// The protections ticked on the Operations tab are for the operations
// started there: Flash & Encrypt from the Firmware tab, which shows none,
// neither asks about them nor burns them.
TEST_F(WindowOperations, ProtectionsTickedForTheOperationsTabStayThere) {
    w().uart_disable->setChecked(true);
    w().jtag_disable->setChecked(true);
    answers_.message_box_action(BURN_ACTION);
    run(w().enc_flash_btn);
    ASSERT_EQ(answers_.boxes().size(), 1);
    const QString question = answers_.boxes().first().text;
    EXPECT_FALSE(question.contains("JTAG")) << question.toStdString();
    for (const char* protection : {"SECURITY_DOWNLOAD", "DIS_DOWNLOAD_MODE"}) {
        EXPECT_FALSE(question.contains(protection)) << question.toStdString();
    }
    for (const QStringList& burn : sim_.burns(kPort)) {
        EXPECT_FALSE(burn.join(' ').contains("JTAG")) << burn.join(' ').toStdString();
        EXPECT_FALSE(burn.join(' ').contains("SECURITY_DOWNLOAD")) << burn.join(' ').toStdString();
    }
    EXPECT_FALSE(sim_.burns(kPort).isEmpty());
    // They are still ticked for the Operations tab.
    EXPECT_TRUE(w()._params().jtag_disable && w()._params().uart_disable);
}

// Release mode ticked on the Operations tab: refused while the boot watch is
// off (nothing is burned), else the question says what it takes away, and
// the board ends in release mode. The Firmware tab, which shows no such
// tick, never burns it.
TEST_F(WindowOperations, ReleaseModeIsTheOperationsTabsOwnAndIsSaidFirst) {
    testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.4");
    testing::BootPort board(sim_, "esp32s3");
    w().port_combo->setCurrentText(board.port());
    w().release_mode->setChecked(true);
    choose("full");
    w().boot_watch->setChecked(false);
    answers_.message_box(QMessageBox::Ok);  // the refusal
    run(w().execute_btn);
    EXPECT_TRUE(w().ops_summary.text->text().contains("the boot watch is off"))
        << w().ops_summary.text->text().toStdString();
    EXPECT_TRUE(sim_.burns(board.port()).isEmpty());

    w().boot_watch->setChecked(true);
    w().key_edit->setText(tree_.path("keys/release.bin"));
    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    const QString question = answers_.boxes().last().text;
    for (const char* said : {"ENABLE_SECURITY_DOWNLOAD: 0 \u2192 1", "DIS_DOWNLOAD_MANUAL_ENCRYPT",
                             "cannot be flashed with plaintext, read back, or encrypted on the "
                             "chip over serial"}) {
        EXPECT_TRUE(question.contains(QString::fromUtf8(said))) << question.toStdString();
    }
    EXPECT_FALSE(question.contains("left in development mode")) << question.toStdString();
    expect_complete(w().log_area, "full", "Full process completed; release mode on");
    EXPECT_EQ(sim_.show(board.port())["efuses"].toObject()["ENABLE_SECURITY_DOWNLOAD"].toInt(), 1);
    // Still ticked for this tab, never taken by the Firmware tab's runs.
    EXPECT_TRUE(w()._params().release);
    EXPECT_FALSE(w().firmware_params().release);
}

TEST_F(WindowOperations, TheFocusStaysWhereItWasAfterARun) {
    w().activateWindow();
    QApplication::processEvents();
    w().chip_info_btn->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(w().chip_info_btn->hasFocus());
    run(w().chip_info_btn);
    // Not handed down the page to the key path, its text selected for the
    // next key press to replace.
    EXPECT_EQ(QApplication::focusWidget(), w().chip_info_btn);
    EXPECT_FALSE(w().key_edit->hasSelectedText());
}

TEST_F(WindowOperations, AFailedOperationIsShownAndTheWindowRecovers) {
    w().port_combo->setCurrentText("SIM-NOWHERE");
    answers_.message_box(QMessageBox::Ok);
    run(w().chip_info_btn);
    EXPECT_EQ(w().status_text->text(), "Failed");
    EXPECT_TRUE(w().status_dot->styleSheet().contains(COLORS.error));
    EXPECT_TRUE(w().statusBar()->currentMessage().startsWith(
        "Failed: Failed to read chip info: esptool failed"))
        << w().statusBar()->currentMessage().toStdString();
    ASSERT_FALSE(answers_.boxes().isEmpty());
    EXPECT_EQ(answers_.boxes().last().title, "Read Chip Info failed");
    EXPECT_TRUE(answers_.boxes().last().text.startsWith("Failed to read chip info: esptool"));
    expect_idle_again();
}

TEST_F(WindowOperations, OneOperationAtATimeAndCancelStopsAHungTool) {
    sim_.fault(kPort, "hang");
    w().tabs->setCurrentIndex(1);
    w().flash_plain_btn->click();
    ASSERT_EQ(w().state(), MainWindow::State::Running);
    // Nothing on either tab can start a second operation.
    for (QPushButton* b :
         {w().execute_btn, w().chip_info_btn, w().generate_key_btn, w().flash_plain_btn,
          w().encrypt_btn, w().flash_btn, w().enc_flash_btn}) {
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    }
    EXPECT_TRUE(w().fw_progress->isVisible());
    EXPECT_TRUE(w().fw_cancel_btn->isVisible());
    Worker* first = w().worker.get();
    w()._read_chip_info();  // even called directly
    EXPECT_EQ(w().worker.get(), first);

    answers_.message_box(QMessageBox::Ok);  // the failure box of the cancelled run
    w().fw_cancel_btn->click();
    EXPECT_EQ(w().state(), MainWindow::State::Cancelling);
    EXPECT_FALSE(w().fw_cancel_btn->isEnabled());
    wait_for_idle(w());
    const QStringList lines = testing::pane_lines(w().fw_log);
    EXPECT_TRUE(lines.join('\n').contains("Cancel requested: stopping the running tool"));
    EXPECT_TRUE(lines.last().contains("CANCELLED: the operation was stopped"))
        << lines.join('\n').toStdString();
    // A cancel is not a failure, and people see the button's name.
    EXPECT_EQ(answers_.boxes().last().title, "Flash Plaintext (Test) cancelled");
    EXPECT_EQ(answers_.boxes().last().icon, QMessageBox::Information);
    EXPECT_EQ(answers_.boxes().last().text,
              "Flash Plaintext (Test) was cancelled before it finished. Every step the log shows "
              "as done was done; nothing after it was started.");
    EXPECT_EQ(w().status_text->text(), "Cancelled");
    EXPECT_TRUE(w().statusBar()->currentMessage().startsWith(
        "Cancelled: Flash Plaintext (Test) was cancelled"));
    expect_idle_again();
    // The board was left as it was: nothing was written.
    for (const QStringList& run : sim_.history(kPort)) {
        EXPECT_FALSE(run.contains("write-flash")) << run.join(' ').toStdString();
    }
}

TEST_F(WindowOperations, ClosingWhileRunningAsksThenCancelsAndClosesAtTheEnd) {
    sim_.fault(kPort, "hang");
    w().chip_info_btn->click();
    ASSERT_EQ(w().state(), MainWindow::State::Running);

    answers_.message_box(QMessageBox::No);
    EXPECT_FALSE(w().close());
    EXPECT_EQ(answers_.boxes().last().title, "Operation running");
    // Named as its button names it.
    EXPECT_TRUE(answers_.boxes().last().text.startsWith("\"Read Chip Info\" is still running."))
        << answers_.boxes().last().text.toStdString();
    EXPECT_TRUE(w().isVisible());
    EXPECT_TRUE(w().worker->isRunning());

    answers_.message_box(QMessageBox::Yes);
    EXPECT_FALSE(w().close());  // not yet: the operation ends first
    EXPECT_EQ(w().state(), MainWindow::State::Closing);
    EXPECT_TRUE(testing::wait_until([&] { return !w().isVisible(); }));
    EXPECT_FALSE(w().worker->isRunning());
    // The settings were saved on the way out.
    EXPECT_EQ(QSettings(COMPANY, APP_NAME).value("key_file").toString(), key_);
}

TEST_F(WindowOperations, FaultsEndAsTheyShouldOnTheScreenToo) {
    // A lost report of the counter burn: settled by reading the board again.
    sim_.burn_fault(kPort, "SPI_BOOT_CRYPT_CNT", "die-after");
    choose("burn_key");
    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    EXPECT_EQ(w().status_text->text(), "Complete");
    EXPECT_TRUE(testing::pane_lines(w().log_area)
                    .join('\n')
                    .contains("The eFuses show that the burn landed: going on."));
    EXPECT_TRUE(sim_.show(kPort)["flash_encryption_enabled"].toBool());

    // An empty application: refused by the checks, with the reason, and
    // nothing written to the board.
    sim_.replace(kPort, "esp32s3");
    w().app_edit->setText(tree_.write("empty.bin", ""));
    answers_.message_box(QMessageBox::Ok);
    run(w().enc_flash_btn);
    EXPECT_EQ(w().status_text->text(), "Failed");
    EXPECT_TRUE(answers_.boxes().last().text.contains("is empty"))
        << answers_.boxes().last().text.toStdString();
    EXPECT_TRUE(sim_.burns(kPort).isEmpty());
    for (const QStringList& run : sim_.history(kPort)) {
        EXPECT_FALSE(run.contains("write-flash"));
    }
}

// Each partition table of the cases, on the Firmware tab and in the
// question of the full process: the addresses beside the images and the
// flash map follow the table; the question says what stays readable in one
// line, partition by partition behind it; a table that would break is
// refused with its reason and nothing burned.
TEST_F(WindowOperations, TheQuestionSaysWhatStaysReadableForEachTable) {
    int index = 0;
    for (const testing::TableCase& c : testing::table_cases()) {
        SCOPED_TRACE(c.name);
        sim_.replace(kPort, "esp32s3");
        const QString folder = QStringLiteral("table-%1").arg(index++);
        FirmwareSet set = testing::ArduinoBuild(tree_, folder).set;
        tree_.write(folder + "/Sketch.ino.partitions.bin", testing::partition_table(c.rows));
        if (!c.boot_app0) {
            set.boot_app0.clear();
        }
        use_firmware(set);
        w().refresh_flash_map();
        EXPECT_EQ(w().otadata_label->text().toLower(), hex_address(c.otadata));
        EXPECT_EQ(w().app_label->text().toLower(), hex_address(c.app));
        ASSERT_FALSE(w().flash_map->coverage_lines().isEmpty());
        EXPECT_EQ(w().flash_map->coverage_lines().first(), c.readable);
        choose("full");
        answers_.message_box(c.refused ? QMessageBox::Ok : QMessageBox::Cancel);
        run(w().execute_btn);
        const auto& box = answers_.boxes().last();
        if (c.refused != nullptr) {
            EXPECT_TRUE(box.text.contains(c.refused)) << box.text.toStdString();
            EXPECT_EQ(w().status_text->text(), "Failed");
            EXPECT_TRUE(sim_.burns(kPort).isEmpty());
            continue;
        }
        EXPECT_EQ(box.title, "Permanent change");
        EXPECT_TRUE(box.text.contains(c.readable + ".")) << box.text.toStdString();
        EXPECT_EQ(box.text.contains("the application goes to"), c.app != ADDR_APP)
            << box.text.toStdString();
        EXPECT_TRUE(box.detailed_text.contains("READABLE   nvs at 0x9000"))
            << box.detailed_text.toStdString();
        EXPECT_TRUE(box.detailed_text.contains("CONFIG_NVS_ENCRYPTION"));
        EXPECT_TRUE(sim_.burns(kPort).isEmpty());
    }
}

TEST_F(WindowOperations, ABurnInProgressIsNeverCutShortByClosing) {
    // Held at the key burn until the window has been asked to close.
    sim_.burn_fault(kPort, "burn-key", "pause-before");
    choose("burn_key");
    answers_.message_box_action(BURN_ACTION);
    w().execute_btn->click();
    sim_.wait_paused(kPort, [] { QCoreApplication::processEvents(); });
    ASSERT_TRUE(w().worker->in_uninterruptible_step());
    answers_.message_box(QMessageBox::Yes);
    w().close();
    sim_.resume(kPort);
    EXPECT_TRUE(testing::wait_until([&] { return !w().isVisible(); }));
    const QStringList lines = testing::pane_lines(w().log_area);
    EXPECT_TRUE(lines.join('\n').contains(
        "Cancel requested: an eFuse burn is in progress and is never interrupted"));
    EXPECT_TRUE(lines.join('\n').contains("SUCCESS: Flash encryption enabled!"))
        << lines.join('\n').toStdString();
    // Key and crypt count, both to their end.
    EXPECT_EQ(sim_.burns(kPort).size(), 2);
    EXPECT_TRUE(sim_.show(kPort)["flash_encryption_enabled"].toBool());
}

TEST_F(WindowOperations, ATerminationRequestClosesWithoutAQuestionAfterTheBurns) {
    const struct {
        int signal;
        const char* at;
    } cases[] = {
        {SIGTERM, "burn-key"},
        {SIGHUP, "burn-key"},
        {SIGTERM, "SPI_BOOT_CRYPT_CNT"},
        {SIGHUP, "SPI_BOOT_CRYPT_CNT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " at " + c.at);
        sim_.replace(kPort, "esp32s3");
        auto window = make_window();
        window->show();
        window->port_combo->setCurrentText(kPort);
        window->_select_chip("esp32s3");
        window->key_edit->setText(key_);
        window->jtag_disable->setChecked(true);
        for (int id = 0; id < window->op_modes.size(); ++id) {
            if (window->op_modes[id].operation == "burn_key") {
                window->op_group->button(id)->setChecked(true);
            }
        }
        close_on_termination_signals(window.get());
        sim_.burn_fault(kPort, c.at, "pause-before");
        answers_.message_box_action(BURN_ACTION);
        window->execute_btn->click();
        sim_.wait_paused(kPort, [] { QCoreApplication::processEvents(); });
        // What a log-out sends: no dialog may appear (an unexpected one fails).
        ::raise(c.signal);
        ASSERT_TRUE(testing::wait_until(
            [&] { return window->state() == MainWindow::State::Closing; }));
        sim_.resume(kPort);
        EXPECT_TRUE(testing::wait_until([&] { return !window->isVisible(); }));
        EXPECT_TRUE(sim_.show(kPort)["flash_encryption_enabled"].toBool());
        // The protection after the mandatory burns was cancelled.
        EXPECT_EQ(sim_.burns(kPort).size(), 2);
    }
}

}  // namespace
}  // namespace skarvel
