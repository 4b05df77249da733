#pragma once

// The fixture of the window tests that run operations through the real
// widgets and the real worker against a simulated ESP32-S3 on SIM-WINDOW.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTextEdit>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <memory>

#include "core/firmware/firmware_set.h"
#include "core/operations/operation.h"
#include "tests/support/board_test.h"
#include "tests/support/dialog_answers.h"
#include "tests/support/window_test.h"
#include "ui/main_window.h"
#include "ui/run_progress.h"
#include "ui/worker.h"

namespace skarvel::testing {

inline const QString kPort = QStringLiteral("SIM-WINDOW");
inline const QRegularExpression kStamped(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));

class WindowOperations : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        sim_.create(kPort, "esp32s3");
        window_ = make_window();
        window_->show();
        w().port_combo->setCurrentText(kPort);
        w()._select_chip("esp32s3");
        key_ = tree_.write("keys/key.bin", test_key(7));
        w().key_edit->setText(key_);
        use_firmware(ArduinoBuild(tree_).set);
        // SIM-WINDOW has no serial device to read a boot log from; the
        // flow that watches the first boot serves one of its own.
        w().boot_watch->setChecked(false);
    }
    void TearDown() override {
        if (window_ && window_->worker && window_->worker->isRunning()) {
            window_->worker->cancel();
            window_->worker->wait();
        }
        window_.reset();
        WindowTest::TearDown();
    }

    MainWindow& w() { return *window_; }

    void use_firmware(const FirmwareSet& set) {
        w().boot_edit->setText(set.bootloader);
        w().part_edit->setText(set.partition);
        w().boot_app0_edit->setText(set.boot_app0);
        w().app_edit->setText(set.app);
        firmware_ = set;
    }

    void choose(const QString& mode) {
        for (int id = 0; id < w().op_modes.size(); ++id) {
            if (w().op_modes[id].operation == mode) {
                w().op_group->button(id)->setChecked(true);
            }
        }
    }

    // Clicks a launch button and waits for the operation's end.
    void run(QPushButton* button) {
        ASSERT_TRUE(button->isEnabled());
        button->click();
        wait_for_idle(w());
    }

    void expect_idle_again() {
        for (QPushButton* b :
             {w().execute_btn, w().chip_info_btn, w().generate_key_btn, w().flash_plain_btn,
              w().encrypt_btn, w().flash_btn, w().enc_flash_btn}) {
            EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
        }
        EXPECT_TRUE(w().progress->isHidden());
        EXPECT_TRUE(w().fw_progress->isHidden());
        EXPECT_TRUE(w().cancel_btn->isHidden());
        EXPECT_TRUE(w().fw_cancel_btn->isHidden());
    }

    // After a successful run: the pane's first line, stamps everywhere, the
    // header and the status bar.
    void expect_complete(QTextEdit* pane, const QString& mode, const QString& message) {
        const QStringList lines = pane_lines(pane);
        ASSERT_FALSE(lines.isEmpty());
        // People see the button's name, not the internal one.
        EXPECT_TRUE(lines.first().endsWith("] Starting: " + operation_title(mode)))
            << lines.first().toStdString();
        for (const QString& line : lines) {
            // Stamped, or blank between sections (never a bare time).
            EXPECT_TRUE(line.isEmpty() || kStamped.match(line).hasMatch()) << line.toStdString();
        }
        EXPECT_EQ(w().status_text->text(), "Complete") << lines.join('\n').toStdString();
        EXPECT_EQ(w().statusBar()->currentMessage(), "Success: " + message);
        expect_idle_again();
    }

    SimBoards sim_;
    TempTree tree_;
    DialogAnswers answers_;
    std::unique_ptr<MainWindow> window_;
    QString key_;
    FirmwareSet firmware_;
};

}  // namespace skarvel::testing
