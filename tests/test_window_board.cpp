// The board behind the port, from the window: which chip it is (Detect, and
// a run that found another chip), the port the Firmware tab writes to, the
// question before a burn naming the board, the key and every eFuse, and
// erasing the flash.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QTextCursor>
#include <QTextEdit>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>

#include "core/board/key_files.h"
#include "tests/support/qt_print.h"
#include "tests/support/window_operations_test.h"
#include "ui/main_window.h"

namespace skarvel {
namespace {

using testing::kPort;
using testing::WindowOperations;

// Drives the main window's buttons against a simulated board and checks what the user is told
// together with what happened to the board. A test puts the simulator and the widgets in place,
// queues its answer to the coming message box and only then runs the button, because the box
// appears during that run. Afterwards it reads the recorded boxes, the widgets and the simulator's
// history, eFuses or flash. The runs() helper counts the tool runs recorded for the port.
class WindowBoard : public WindowOperations {
  protected:
    int runs() { return int(sim_.history(kPort).size()); }
};

TEST_F(WindowBoard, DetectOffersTheChipItFoundAndSwitchingRunsNothing) {
    sim_.replace(kPort, "esp32c3", "48:27:e2:00:00:07");
    const struct {
        const char* answer;  // the button pressed
        const char* chip;    // the selector afterwards
    } cases[] = {{"", "esp32s3"}, {"Switch to ESP32-C3", "esp32c3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        w()._select_chip("esp32s3");
        if (*c.answer != '\0') {
            answers_.message_box_action(c.answer);
        } else {
            answers_.message_box(QMessageBox::Close);
        }
        run(w().detect_btn);
        const auto& box = answers_.boxes().last();
        EXPECT_EQ(box.title, "Detect");
        EXPECT_EQ(box.text, "The board on " + kPort +
                                " is an ESP32-C3 (MAC 48:27:e2:00:00:07), but the Target Chip is "
                                "ESP32-S3.");
        EXPECT_EQ(box.action_buttons, QStringList{"Switch to ESP32-C3"});
        EXPECT_EQ(box.default_button, QMessageBox::Close);
        EXPECT_EQ(w().chip_combo->currentData().toString(), c.chip);
        // One esptool run that let the tool find the chip, at the window's
        // baud, its stub kept for what follows; nothing else.
        EXPECT_EQ(sim_.history(kPort).last(),
                  (QStringList{"esptool", "--chip", "auto", "-p", kPort, "--baud", "115200",
                               "--after", "no-reset-stub", "chip-id"}));
    }
    // The chip already selected: said so, nothing to switch.
    answers_.message_box(QMessageBox::Ok);
    run(w().detect_btn);
    EXPECT_EQ(answers_.boxes().last().text,
              "The board on " + kPort +
                  " is an ESP32-C3 (MAC 48:27:e2:00:00:07), the selected Target Chip.");
    EXPECT_TRUE(answers_.boxes().last().action_buttons.isEmpty());
}

TEST_F(WindowBoard, ARunThatFoundAnotherChipOffersItWithoutRunningAgain) {
    sim_.replace(kPort, "esp32");
    const struct {
        const char* name;
        // A pointer to member lets the table name a button without a window at hand; the loop
        // applies it to the fixture's window.
        QPushButton* MainWindow::*button;
        const char* title;
        const char* cause;
    } cases[] = {
        {"read chip info", &MainWindow::chip_info_btn, "Read Chip Info failed",
         "This chip is ESP32, not ESP32-S3: choose ESP32 as the Target Chip"},
        {"plaintext flash", &MainWindow::flash_plain_btn, "Flash Plaintext (Test) failed",
         "This chip is ESP32, not ESP32-S3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each button is tried with both answers, and the selector is put back to the ESP32-S3
        // before each, since accepting the offer changes it.
        for (const bool switch_chip : {false, true}) {
            w()._select_chip("esp32s3");
            if (switch_chip) {
                answers_.message_box_action("Switch to ESP32");
            } else {
                answers_.message_box(QMessageBox::Close);
            }
            run(w().*c.button);
            const int after_run = runs();
            const auto& box = answers_.boxes().last();
            EXPECT_EQ(box.title, c.title);
            EXPECT_TRUE(box.text.contains(c.cause)) << box.text.toStdString();
            EXPECT_EQ(box.action_buttons, QStringList{"Switch to ESP32"});
            EXPECT_EQ(w().chip_combo->currentData().toString(),
                      switch_chip ? "esp32" : "esp32s3");
            // The failed run stays failed whichever answer was given, because choosing the right
            // chip does not repeat it.
            EXPECT_EQ(w().status_text->text(), "Failed");
            // Switching changes the selector only: no tool ran after the answer.
            EXPECT_EQ(runs(), after_run);
        }
    }
}

TEST_F(WindowBoard, TheFirmwareTabNamesTheChipAndPortItWritesTo) {
    // The whole label is compared once, including the hint on where to change it; the later checks
    // look only at its start. No button is pressed between them, so the label has to follow the
    // selector and the port field by itself.
    EXPECT_EQ(w().fw_target->text(),
              "Target: ESP32-S3 on " + kPort +
                  "  \u00b7  chip and port are chosen on the Operations tab");
    w()._select_chip("esp32c6");
    w().port_combo->setEditText("/dev/ttyUSB3");
    EXPECT_TRUE(w().fw_target->text().startsWith("Target: ESP32-C6 on /dev/ttyUSB3"));
    // A missing port has to be spelled out, so that the label does not end in a gap where the port
    // belongs.
    w().port_combo->setEditText("");
    EXPECT_TRUE(w().fw_target->text().startsWith("Target: ESP32-C6 on no port selected"));
}

TEST_F(WindowBoard, TheQuestionNamesTheBoardTheKeyAndWhatEachEfuseTakesAway) {
    sim_.replace(kPort, "esp32c3", "48:27:e2:00:00:09");
    w()._select_chip("esp32c3");
    w().jtag_disable->setChecked(true);
    w().boot_watch->setChecked(true);  // JTAG waits for a boot seen
    // Cancelling allows the question to be read in full while nothing is burned, which the check
    // of the burn list below confirms.
    answers_.message_box(QMessageBox::Cancel);
    choose("burn_key");
    run(w().execute_btn);
    const QString question = answers_.boxes().last().text;
    // The question shows only the first 16 characters of the fingerprint, so the expected value is
    // cut to the same length.
    const QString fingerprint = key_file_fingerprint(key_).left(16);
    // Each part is searched for on its own, so their order and the text between them are free
    // while the wording of each part is fixed. In the counter row one bit is set, from 0b000 to
    // 0b001, and an odd number of set bits is what turns encryption on.
    for (const QString& part : {
             "Board: ESP32-C3 on " + kPort + ", MAC 48:27:e2:00:00:09",
             "Key file: " + key_ + " (SHA-256 " + fingerprint + "...)",
             QStringLiteral("BLOCK_KEY0: empty \u2192 key SHA-256 %1..., read-protected \u2014 the "
                            "key stays in the chip for good")
                 .arg(fingerprint),
             QStringLiteral("KEY_PURPOSE_0: USER \u2192 XTS_AES_128_KEY \u2014 the key block can "
                            "only ever serve as the flash-encryption key"),
             QStringLiteral("SPI_BOOT_CRYPT_CNT: 0b000 \u2192 0b001 \u2014 encryption on"),
             QStringLiteral("DIS_PAD_JTAG: 0 \u2192 1 \u2014 takes away JTAG through the pins for "
                            "good; the USB-JTAG stays open"),
             // Download mode stays: one sentence on what that leaves open.
             QStringLiteral("The board is left in development mode: encryption keeps its flash "
                            "from being read, but anyone with a serial cable can still write new "
                            "firmware to it until UART download mode is disabled."),
         }) {
        EXPECT_TRUE(question.contains(part)) << part.toStdString() << "\n--- in ---\n"
                                             << question.toStdString();
    }
    // An eFuse bit cannot be cleared once it is burned, so a cancelled question must not leave
    // even one behind.
    EXPECT_TRUE(sim_.burns(kPort).isEmpty());

    // With download mode disabled as well, no development mode is left.
    w().uart_disable->setChecked(true);
    // The full operation works with firmware too, so the set chosen here is one built for the
    // selected ESP32-C3.
    use_firmware(testing::ArduinoBuild(tree_, "build-c3", 1, "esp32c3").set);
    choose("full");
    answers_.message_box(QMessageBox::Cancel);
    run(w().execute_btn);
    const QString full = answers_.boxes().last().text;
    EXPECT_TRUE(full.contains("DIS_DOWNLOAD_MODE: 0 \u2192 1 \u2014 takes away UART download mode "
                              "for good"))
        << full.toStdString();
    // The sentence warns that new firmware can still be written over serial, so it has to go once
    // the same question announces the end of download mode.
    EXPECT_FALSE(full.contains("development mode")) << full.toStdString();
}

TEST_F(WindowBoard, EraseFlashAsksNamingTheBoardAndIsRefusedWhereTheToolsRefuse) {
    sim_.replace(kPort, "esp32s3", "48:27:e2:00:00:0b");
    // Gives the board firmware that boots. Without it, the boot check after Cancel could not tell
    // a flash left alone from an erased one.
    run(w().flash_plain_btn);
    ASSERT_EQ(w().status_text->text(), "Complete");

    // No: nothing erased.
    answers_.message_box(QMessageBox::Cancel);
    run(w().erase_btn);
    auto box = answers_.boxes().last();
    EXPECT_EQ(box.action_buttons, QStringList{"Erase Flash"});
    // Erasing cannot be undone, so the default button has to be the one that leaves the flash
    // alone.
    EXPECT_EQ(box.default_button, QMessageBox::Cancel);
    EXPECT_TRUE(box.text.contains("Board: ESP32-S3 on " + kPort + ", MAC 48:27:e2:00:00:0b"))
        << box.text.toStdString();
    EXPECT_TRUE(sim_.boots(kPort).first);

    // Yes: erased, and proven so by reading it back.
    answers_.message_box_action("Erase Flash");
    run(w().erase_btn);
    expect_complete(w().log_area, "erase_flash",
                    "Flash erased: the board holds no firmware until new firmware is written");
    // Erased flash reads as 0xff in every byte. This looks into the simulator directly, so the
    // success message in the log is not the only evidence.
    EXPECT_EQ(sim_.read_flash(kPort, 0x10000, 16), QByteArray(16, '\xff'));
    EXPECT_FALSE(sim_.boots(kPort).first);

    // Encryption on: refused before anything is asked or erased.
    sim_.set_efuse(kPort, "SPI_BOOT_CRYPT_CNT", 1);
    const int boxes = int(answers_.boxes().size());
    answers_.message_box(QMessageBox::Ok);
    run(w().erase_btn);
    // Exactly one more box may appear, the one reporting the failure; a question before the
    // refusal would make it two.
    ASSERT_EQ(answers_.boxes().size(), boxes + 1);
    EXPECT_EQ(answers_.boxes().last().title, "Erase Flash failed");
    EXPECT_TRUE(answers_.boxes().last().text.startsWith(
        "Flash encryption is enabled on this chip, and esptool does not erase the flash"))
        << answers_.boxes().last().text.toStdString();
    // The refusal must come before the erase command is issued, not as that command's own error.
    EXPECT_FALSE(sim_.history(kPort).last().contains("erase-flash"));
}

TEST_F(WindowBoard, AfterARunTheSummaryNamesTheResultTheKeyAndTheBoard) {
    // There is no result before the first run, so the summary starts hidden; the burn below has to
    // bring it up.
    EXPECT_TRUE(w().ops_summary.box->isHidden());
    answers_.message_box_action(BURN_ACTION);
    choose("burn_key");
    run(w().execute_btn);
    ASSERT_FALSE(w().ops_summary.box->isHidden());
    const QString fingerprint = key_file_fingerprint(key_).left(16);
    EXPECT_EQ(w().ops_summary.text->text(),
              "Done \u2014 Burn Key to Efuse: Key burned successfully\n"
              "Key file: " + key_ + " (SHA-256 " + fingerprint + "...)\n"
              "Board: ESP32-S3 on " + kPort + " \u2014 flash encryption ON, development mode "
              "(it can still be flashed over serial)");

    // The key just burned can be copied somewhere safe in one step.
    ASSERT_FALSE(w().ops_summary.copy_key->isHidden());
    const QString copy = tree_.path("stick-key.bin");
    // Both answers are queued before the click, one for the file dialog with the target path and
    // one for the box that confirms the copy.
    answers_.file_dialog(copy);
    answers_.message_box(QMessageBox::Ok);
    w().ops_summary.copy_key->click();
    EXPECT_EQ(answers_.boxes().last().title, "Key file copied");
    // Equal fingerprints stand for equal contents, so a copy cut short would fail here even with
    // the success box shown.
    EXPECT_EQ(key_file_fingerprint(copy), key_file_fingerprint(key_));

    // A failure says so, names no board state it did not read, offers no copy.
    w().port_combo->setEditText("SIM-NOWHERE");
    answers_.message_box(QMessageBox::Ok);
    run(w().chip_info_btn);
    EXPECT_TRUE(w().ops_summary.text->text().startsWith(
        "FAILED \u2014 Read Chip Info: Failed to read chip info: esptool"))
        << w().ops_summary.text->text().toStdString();
    EXPECT_FALSE(w().ops_summary.text->text().contains("Board:"));
    // The copy button was visible after the burn, so this run has to take it away again; otherwise
    // the failure summary would still offer the key of an earlier run.
    EXPECT_TRUE(w().ops_summary.copy_key->isHidden());
    // The Firmware tab keeps its own summary, still hidden.
    EXPECT_TRUE(w().fw_summary.box->isHidden());
}

TEST_F(WindowBoard, CopyTakesTheSelectionOrTheWholeLog) {
    run(w().chip_info_btn);
    QPushButton* copy = nullptr;
    // The button is found by its label among those under the log's parent widget. If several were
    // labelled "Copy", the last one found would be used.
    for (QPushButton* button : w().log_area->parentWidget()->findChildren<QPushButton*>()) {
        copy = button->text() == "Copy" ? button : copy;
    }
    ASSERT_NE(copy, nullptr);
    copy->click();
    // Nothing is selected yet, so the clipboard has to receive the whole log.
    EXPECT_EQ(QApplication::clipboard()->text(), w().log_area->toPlainText());
    QTextCursor cursor = w().log_area->textCursor();
    cursor.movePosition(QTextCursor::Start);
    // Moving two lines down with the anchor kept selects the first two lines with their line ends,
    // hence the two line feeds expected below. The move goes by displayed lines, so it relies on
    // neither of them being wrapped.
    cursor.movePosition(QTextCursor::Down, QTextCursor::KeepAnchor, 2);
    // textCursor() returned a copy, so the widget has no selection until the cursor is set back.
    w().log_area->setTextCursor(cursor);
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text().count('\n'), 2);
    // Qt's selected text separates paragraphs with U+2029 instead of line feeds. The count above
    // and this comparison with the plain text hold only if the copied text has been converted.
    EXPECT_TRUE(w().log_area->toPlainText().startsWith(QApplication::clipboard()->text()));
}

}  // namespace
}  // namespace skarvel
