// The Production tab on simulated boards: eight boards of mixed chips at
// once, each finding out its chip and taking its own firmware and key, with
// a card each and the totals; a watch that starts each board plugged in and
// ends with Stop All; the other pages wait while the bench runs.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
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

    // Protections ticked for the Operations tab are not the bench's.
    w().jtag_disable->setChecked(true);
    answers_.message_box_action(BURN_ACTION);  // one question for the bench
    bench().start_button->click();
    ASSERT_EQ(answers_.boxes().size(), 1);
    const dialogs::MessageBoxRequest& question = answers_.boxes().at(0);
    EXPECT_TRUE(question.text.contains("Run Full Process on 8 board(s)?")) << question.text.toStdString();
    EXPECT_TRUE(question.text.contains("No protection is burned")) << question.text.toStdString();
    EXPECT_TRUE(question.text.contains("prepared with other firmware are refused"))
        << question.text.toStdString();
    // Asked as a single run asks: the button says what it does, Cancel is the default.
    EXPECT_EQ(question.action_buttons, QStringList{BURN_ACTION});
    EXPECT_EQ(question.default_button, QMessageBox::Cancel);
    EXPECT_TRUE(bench().running());
    EXPECT_EQ(w().status_text->text(), "Running");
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
    EXPECT_EQ(w().status_text->text(), "Complete");
    for (const QString& port : boards.keys()) {
        for (const QStringList& burn : sim_.burns(port)) {
            EXPECT_FALSE(burn.join(' ').contains("JTAG")) << burn.join(' ').toStdString();
        }
    }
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

// The bench's own protections: named in its question, burned after each
// board's first boot; a board that fails leaves the header saying so, not
// "Complete"; Cancel, the default, starts nothing.
TEST_F(WindowProduction, TheBenchsProtectionsAreItsOwnAndAFailureIsSaidInTheHeader) {
    sim_.create("SIM-P-BAD", "esp32c3");  // no firmware for its chip: it fails alone
    // The protections wait for a boot seen: every board's boot log is served.
    const BootPort boot_logs(sim_, BootPort::Existing{});
    w().boot_watch->setChecked(true);
    const QString mixed = tree_.mkdir("mixed");
    sim_.control({"sample-firmware", "--output", mixed + "/esp32s3", "--chip", "esp32s3"});
    w().tabs->setCurrentWidget(&bench());
    choose_operation("full");
    bench().chip->setCurrentIndex(bench().chip->findData("auto"));
    bench().firmware_edit->setText(mixed);
    bench().keys_edit->setText(tree_.mkdir("bench-keys"));
    bench().jtag_disable->setChecked(true);
    bench().refresh_ports();
    ASSERT_EQ(bench().cards().size(), 2);

    answers_.message_box(QMessageBox::Cancel);
    bench().start_button->click();
    ASSERT_EQ(answers_.boxes().size(), 1);
    EXPECT_TRUE(answers_.boxes().at(0).text.contains(
        "Then JTAG is disabled for good on each board seen to boot."))
        << answers_.boxes().at(0).text.toStdString();
    EXPECT_FALSE(bench().running());
    EXPECT_TRUE(sim_.history(kPort).isEmpty());

    answers_.message_box_action(BURN_ACTION);
    bench().start_button->click();
    wait_for_bench();
    EXPECT_EQ(bench().card(kPort)->status(), ProductionCard::Status::Succeeded)
        << bench().card(kPort)->result_text().toStdString();
    EXPECT_EQ(bench().card("SIM-P-BAD")->status(), ProductionCard::Status::Failed);
    EXPECT_EQ(w().status_text->text(), "Finished with failures");
    bool jtag_burned = false;
    for (const QStringList& burn : sim_.burns(kPort)) {
        jtag_burned = jtag_burned || burn.join(' ').contains("DIS_PAD_JTAG");
    }
    EXPECT_TRUE(jtag_burned);
    // The next run starts with fresh cards: none of this run's shows through.
    const QPointer<ProductionCard> ended = bench().card("SIM-P-BAD");
    bench().refresh_ports();
    EXPECT_TRUE(ended.isNull() || ended->isHidden());
    EXPECT_NE(bench().card("SIM-P-BAD"), ended.data());
}

// The bench's release tick: named in its question, and each board seen to
// boot ends in release mode.
TEST_F(WindowProduction, TheBenchPutsEachBoardIntoReleaseModeAfterItsBoot) {
    sim_.create("SIM-P-C3", "esp32c3");
    const BootPort boot_logs(sim_, BootPort::Existing{});
    w().boot_watch->setChecked(true);
    const QString mixed = tree_.mkdir("mixed");
    for (const char* chip : {"esp32s3", "esp32c3"}) {
        sim_.control({"sample-firmware", "--output", mixed + "/" + chip, "--chip", chip});
    }
    w().tabs->setCurrentWidget(&bench());
    choose_operation("full");
    bench().chip->setCurrentIndex(bench().chip->findData("auto"));
    bench().firmware_edit->setText(mixed);
    bench().keys_edit->setText(tree_.mkdir("bench-keys"));
    bench().release->setChecked(true);
    bench().refresh_ports();
    ASSERT_EQ(bench().cards().size(), 2);
    answers_.message_box_action(BURN_ACTION);
    bench().start_button->click();
    ASSERT_EQ(answers_.boxes().size(), 1);
    EXPECT_TRUE(answers_.boxes().at(0).text.contains("Then release mode on each board seen to boot"))
        << answers_.boxes().at(0).text.toStdString();
    wait_for_bench();
    for (const QString& port : {kPort, QStringLiteral("SIM-P-C3")}) {
        SCOPED_TRACE(port.toStdString());
        EXPECT_EQ(bench().card(port)->status(), ProductionCard::Status::Succeeded)
            << bench().card(port)->result_text().toStdString();
        EXPECT_TRUE(bench().card(port)->result_text().contains("release mode on"))
            << bench().card(port)->result_text().toStdString();
        EXPECT_EQ(sim_.show(port)["efuses"].toObject()["ENABLE_SECURITY_DOWNLOAD"].toInt(), 1);
    }
    EXPECT_EQ(w().status_text->text(), "Complete");
}

// Boards per hour counts the time boards ran: from a board's start while
// none ran to the end of the last, never the watch's wait for the next.
TEST(BenchTime, CountsOnlyTheTimeBoardsRan) {
    constexpr qint64 minute = 60'000;
    BenchTime time;
    time.board_started(0);
    time.board_started(1 * minute);  // a second board meanwhile
    time.board_ended(2 * minute);
    EXPECT_EQ(time.busy_ms(3 * minute), 3 * minute);  // one still runs
    time.board_ended(6 * minute);
    // The watch waits an hour with no board: nothing is counted.
    EXPECT_EQ(time.busy_ms(66 * minute), 6 * minute);
    EXPECT_EQ(time.per_hour(2, 66 * minute), 20);
    time.board_started(66 * minute);
    time.board_ended(70 * minute);
    EXPECT_EQ(time.per_hour(3, 90 * minute), 18);
    // The first moments: at least a second counts.
    BenchTime fresh;
    fresh.board_started(0);
    EXPECT_EQ(fresh.per_hour(1, 0), 3600);
}

}  // namespace
}  // namespace skarvel::testing
