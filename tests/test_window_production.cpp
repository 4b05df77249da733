// The Production tab on simulated boards: eight boards of mixed chips at
// once, each finding out its chip and taking its own firmware and key, with
// a card each and the totals; a watch that starts each board plugged in and
// ends with Stop All; the other pages wait while the bench runs.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "tests/support/qt_print.h"
#include "tests/support/window_operations_test.h"
#include "ui/devices_model.h"
#include "ui/devices_tab.h"
#include "ui/production_card.h"
#include "ui/production_tab.h"

namespace skarvel::testing {
namespace {

class WindowProduction : public WindowOperations {
  protected:
    ProductionTab& bench() { return *w().production; }

    void choose_operation(const QString& name) {
        bench().operation->setCurrentIndex(bench().operation->findData(name));
    }
    void wait_for_bench() {
        ASSERT_TRUE(wait_until([this] { return !bench().running(); }, 240000))
            << bench().log->toPlainText().toStdString();
    }
};

TEST_F(WindowProduction, EightBoardsOfMixedChipsEachGetTheirOwnFirmwareKeyAndCard) {
    // SIM-WINDOW (an ESP32-S3) and one board of each other chip.
    const QMap<QString, QString> boards{
        {"SIM-WINDOW", "esp32s3"}, {"SIM-P-32", "esp32"},   {"SIM-P-S2", "esp32s2"},
        {"SIM-P-C2", "esp32c2"},   {"SIM-P-C3", "esp32c3"}, {"SIM-P-C6", "esp32c6"},
        {"SIM-P-H2", "esp32h2"},   {"SIM-P-P4", "esp32p4"}};
    const QString mixed = tree_.mkdir("mixed");
    for (auto board = boards.cbegin(); board != boards.cend(); ++board) {
        sim_.control({"sample-firmware", "--output", mixed + "/" + board.value(), "--chip",
                      board.value()});
        if (board.key() != kPort) {
            sim_.create(board.key(), board.value());
        }
    }
    const QString keys = tree_.mkdir("bench-keys");
    w().tabs->setCurrentWidget(&bench());
    choose_operation("full");
    bench().chip->setCurrentIndex(bench().chip->findData("auto"));
    bench().firmware_edit->setText(mixed);
    bench().keys_edit->setText(keys);
    bench().refresh_ports();
    ASSERT_EQ(bench().cards().size(), 8);

    answers_.message_box(QMessageBox::Yes);  // one question for the bench
    bench().start_button->click();
    ASSERT_EQ(answers_.boxes().size(), 1);
    EXPECT_TRUE(answers_.boxes().at(0).text.contains("Run Full Process on 8 board(s)?"))
        << answers_.boxes().at(0).text.toStdString();
    EXPECT_TRUE(bench().running());
    // The other pages wait while the bench runs.
    EXPECT_FALSE(w().execute_btn->isEnabled());
    EXPECT_FALSE(w().flash_plain_btn->isEnabled());
    EXPECT_FALSE(bench().start_button->isEnabled());
    wait_for_bench();

    const QString log = bench().log->toPlainText();
    for (auto board = boards.cbegin(); board != boards.cend(); ++board) {
        SCOPED_TRACE(board.key().toStdString());
        const ProductionCard* card = bench().card(board.key());
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->status(), ProductionCard::Status::Succeeded)
            << card->result_text().toStdString() << "\n" << log.toStdString();
        EXPECT_TRUE(card->result_text().startsWith("Success: Full process completed"))
            << card->result_text().toStdString();
        EXPECT_EQ(card->mac_text(), sim_.show(board.key()).value("mac").toString());
        EXPECT_TRUE(card->chip_text().startsWith("ESP32")) << card->chip_text().toStdString();
        EXPECT_EQ(card->percent(), 100);
        EXPECT_TRUE(sim_.boots(board.key()).first) << sim_.boots(board.key()).second.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("[%1] [").arg(board.key())));
    }
    EXPECT_EQ(QDir(keys).entryList({"*.bin"}, QDir::Files).size(), 8);
    EXPECT_TRUE(bench().totals->text().startsWith(
        "8 board(s) · Done: 8 · Failed: 0 · Running: 0 · "))
        << bench().totals->text().toStdString();
    EXPECT_TRUE(bench().totals->text().endsWith("boards per hour"))
        << bench().totals->text().toStdString();
    // The Devices tab has every board's record; the pages are free again.
    EXPECT_EQ(w().devices->model->rowCount(), 8);
    expect_idle_again();
    EXPECT_TRUE(bench().start_button->isEnabled());
}

TEST_F(WindowProduction, AWatchStartsEachBoardPluggedInAndStopAllEndsIt) {
    w().tabs->setCurrentWidget(&bench());
    bench().chip->setCurrentIndex(bench().chip->findData("esp32s3"));
    // A burn needs the key folder: refused with a message, nothing starts.
    choose_operation("full");
    bench().firmware_edit->setText(QFileInfo(firmware_.app).absolutePath());
    bench().keys_edit->clear();
    answers_.message_box(QMessageBox::Ok);
    bench().start_button->click();
    ASSERT_EQ(answers_.boxes().size(), 1);
    EXPECT_TRUE(answers_.boxes().at(0).text.contains("Choose the key folder"));
    EXPECT_FALSE(bench().running());
    EXPECT_TRUE(sim_.history(kPort).isEmpty());

    choose_operation("chip_info");
    bench().watch->setChecked(true);
    bench().start_button->click();  // reads the chip: nothing to ask
    ASSERT_TRUE(bench().running());
    ASSERT_TRUE(wait_until([this] {
        return bench().card(kPort)->status() == ProductionCard::Status::Succeeded;
    }));
    // A board plugged in while the watch runs gets its card and its run.
    sim_.create("SIM-LATE", "esp32s3");
    ASSERT_TRUE(wait_until([this] {
        const ProductionCard* late = bench().card("SIM-LATE");
        return late != nullptr && late->status() == ProductionCard::Status::Succeeded;
    })) << bench().log->toPlainText().toStdString();
    EXPECT_TRUE(bench().log->toPlainText().contains("New board on SIM-LATE: starting"));
    // That board unplugged and another plugged into the same port: a board
    // more, counted as such.
    sim_.control({"remove", "SIM-LATE"});
    wait_until([] { return false; }, 1500);  // the watch sees the port gone
    sim_.create("SIM-LATE", "esp32s3");
    ASSERT_TRUE(wait_until([this] {
        return bench().log->toPlainText().count("New board on SIM-LATE: starting") == 2 &&
               bench().card("SIM-LATE")->status() == ProductionCard::Status::Succeeded;
    })) << bench().log->toPlainText().toStdString();
    EXPECT_TRUE(bench().running());  // still watching
    EXPECT_FALSE(w().execute_btn->isEnabled());
    bench().stop_button->click();
    wait_for_bench();
    EXPECT_TRUE(bench().totals->text().startsWith("2 board(s) · Done: 3 · Failed: 0 · Running: 0"))
        << bench().totals->text().toStdString();
    expect_idle_again();
}

// Closing the window while the bench only watches: after the question the
// watch stops and the window closes.
TEST_F(WindowProduction, ClosingWhileTheBenchWatchesStopsItAndCloses) {
    w().tabs->setCurrentWidget(&bench());
    choose_operation("chip_info");
    bench().chip->setCurrentIndex(bench().chip->findData("esp32s3"));
    bench().watch->setChecked(true);
    bench().start_button->click();
    ASSERT_TRUE(wait_until([this] {
        return bench().card(kPort)->status() == ProductionCard::Status::Succeeded;
    }));
    ASSERT_TRUE(bench().running());
    answers_.message_box(QMessageBox::Yes);
    w().close();
    ASSERT_EQ(answers_.boxes().size(), 1);
    EXPECT_EQ(answers_.boxes().at(0).title, "Boards running");
    EXPECT_TRUE(wait_until([this] { return !w().isVisible(); }, 10000));
    EXPECT_FALSE(bench().running());
}

}  // namespace
}  // namespace skarvel::testing
