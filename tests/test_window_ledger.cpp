// The device ledger in the window: a key per board from the Operations tab,
// the Devices tab after a run (filter, history, a key file gone missing),
// a key in boards never replaced without a question, and the ledger's
// setting.

#include <gtest/gtest.h>

#include <QDir>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QProcessEnvironment>
#include <QTableView>
#include <QUuid>

#include "core/board/key_files.h"
#include "core/records/record_log.h"
#include "ledger/sql_ledger.h"
#include "tests/support/ledger_backends.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"
#include "tests/support/window_operations_test.h"
#include "ui/devices_model.h"
#include "ui/devices_tab.h"

namespace skarvel::testing {
namespace {

class WindowLedger : public WindowOperations {
  protected:
    void use_key_per_board(const QString& folder) {
        w().key_mode->setCurrentIndex(w().key_mode->findData("board"));
        w().key_folder_edit->setText(folder);
    }
};

// Two stations share a PostgreSQL ledger: another station (a command line
// under another station name) prepares its board, this window its own; the
// Devices tab shows both, each with the station that last worked on it.
TEST_F(WindowLedger, TheDevicesTabShowsTheBoardsOfEveryStationOnASharedLedger) {
    QString why;
    const QString socket = postgres_socket_folder(&why);
    if (socket.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    const QString database =
        QStringLiteral("t_") + QUuid::createUuid().toString(QUuid::Id128).left(16);
    ASSERT_EQ(postgres_admin("postgres", "CREATE DATABASE " + database), "");
    const QString url = QStringLiteral("postgresql://skarvel@/%1?host=%2").arg(database, socket);
    w().ledger_edit->setText(url);
    w().apply_ledger_setting();
    ASSERT_TRUE(w().ledger_status->text().startsWith("In use:"))
        << w().ledger_status->text().toStdString();

    sim_.create("SIM-BENCH-B", "esp32c3");
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKARVEL_LEDGER", url);
    env.insert("SKARVEL_STATION", "bench-b");
    other.setProcessEnvironment(env);
    other.start(QStringLiteral(SKARVEL_CLI_PATH),
                {"burn_key", "-p", "SIM-BENCH-B", "--chip", "esp32c3", "--key-per-board",
                 tree_.mkdir("keys-b"), "--yes"});
    ASSERT_TRUE(other.waitForFinished(120000));
    ASSERT_EQ(other.exitCode(), 0) << other.readAllStandardOutput().toStdString();

    {
        const ScopedEnv station("SKARVEL_STATION", "bench-a");
        use_key_per_board(tree_.mkdir("keys-a"));
        choose("burn_key");
        answers_.message_box_action(BURN_ACTION);
        run(w().execute_btn);
    }
    DevicesTab& devices = *w().devices;
    devices.refresh();
    ASSERT_EQ(devices.model->rowCount(), 2);
    QStringList stations;
    for (int row = 0; row < 2; ++row) {
        stations << devices.model->index(row, 8).data().toString();
        if (stations.last() == "bench-b") {
            // The other station's key file is named as being there.
            EXPECT_TRUE(devices.model->index(row, 4).data().toString().endsWith(" on bench-b"))
                << devices.model->index(row, 4).data().toString().toStdString();
        }
    }
    stations.sort();
    EXPECT_EQ(stations, (QStringList{"bench-a", "bench-b"}));
    window_.reset();  // its connections go before the database does
    EXPECT_EQ(postgres_admin("postgres", QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)")
                                             .arg(database)),
              "");
}

TEST_F(WindowLedger, AKeyPerBoardIsMadeForTheBoardAndTheDevicesTabShowsIt) {
    const QString folder = tree_.mkdir("board-keys");
    use_key_per_board(folder);
    // One key file per board: nothing to generate by hand.
    EXPECT_TRUE(w().generate_key_btn->isHidden());
    EXPECT_FALSE(w().key_folder_edit->isHidden());
    EXPECT_TRUE(w().key_edit->isHidden());
    choose("burn_key");
    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    const QJsonObject board = sim_.show(kPort);
    const QString mac = ledger_mac(board["mac"].toString());
    ASSERT_FALSE(mac.isEmpty());
    const QString key = folder + "/" + mac + ".bin";
    EXPECT_TRUE(QFile::exists(key)) << pane_lines(w().log_area).join('\n').toStdString();
    EXPECT_TRUE(answers_.boxes().at(0).text.contains("a NEW key will be generated there"))
        << answers_.boxes().at(0).text.toStdString();

    // The Devices tab shows the board with its state, and its history on
    // selection; the filter finds it by MAC as people write it.
    DevicesTab& devices = *w().devices;
    ASSERT_EQ(devices.model->rowCount(), 1);
    EXPECT_EQ(devices.model->index(0, 0).data().toString(), mac_display(mac));
    EXPECT_TRUE(devices.model->index(0, 2).data().toString().startsWith("encryption ON"));
    devices.table->selectRow(0);
    EXPECT_TRUE(devices.history->toPlainText().contains("burn_key  success on"))
        << devices.history->toPlainText().toStdString();
    devices.filter->setText(mac_display(mac).toLower());
    devices.refresh();
    EXPECT_EQ(devices.model->rowCount(), 1);
    devices.filter->setText("no such board");
    devices.refresh();
    EXPECT_EQ(devices.model->rowCount(), 0);
    devices.filter->clear();

    // Its key file gone: the row says so.
    QFile::rename(key, key + ".moved");
    devices.refresh();
    EXPECT_TRUE(devices.model->index(0, 4).data().toString().contains("KEY FILE MISSING"));
    // The settings keep the mode and the folder.
    w()._save_settings();
    EXPECT_EQ(w().settings.value("key_mode").toString(), "board");
    EXPECT_EQ(w().settings.value("key_folder").toString(), folder);
}

TEST_F(WindowLedger, GenerateNewKeyKeepsAKeyThatIsInBoardsAndNamesTheNewOne) {
    choose("burn_key");
    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    ASSERT_EQ(w().status_text->text(), "Complete") << pane_lines(w().log_area).join('\n').toStdString();
    const QByteArray burned = [this] {
        QFile file(key_);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    // Declined: nothing is written.
    answers_.message_box(QMessageBox::Cancel);
    run(w().generate_key_btn);
    EXPECT_EQ(answers_.boxes().last().title, "Key in boards");
    EXPECT_TRUE(answers_.boxes().last().text.contains("is burned into 1 board(s)"));
    EXPECT_FALSE(QFile::exists(tree_.path("keys/key-2.bin")));
    // Accepted: the new key has a new name, and the field shows it.
    answers_.message_box_action(NEW_KEY_ACTION);
    run(w().generate_key_btn);
    EXPECT_TRUE(QFile::exists(tree_.path("keys/key-2.bin")));
    EXPECT_EQ(w().key_edit->text(), tree_.path("keys/key-2.bin"));
    QFile file(key_);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), burned);
    // The summary names the new key, and its copy is the new key's.
    const QString fresh = tree_.path("keys/key-2.bin");
    EXPECT_TRUE(w().ops_summary.text->text().contains("Key file: " + fresh))
        << w().ops_summary.text->text().toStdString();
    const QString copy = tree_.path("copy-of-new.bin");
    answers_.file_dialog(copy);
    answers_.message_box(QMessageBox::Ok);
    w().ops_summary.copy_key->click();
    EXPECT_EQ(key_file_fingerprint(copy), key_file_fingerprint(fresh));
    EXPECT_NE(key_file_fingerprint(copy), key_file_fingerprint(key_));
}

// The key file burned into one board, then given for a second: the question
// names the first board, and only "Burn eFuses" shares the key.
TEST_F(WindowLedger, AKeyAlreadyInAnotherBoardIsNamedInTheQuestion) {
    choose("burn_key");
    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    ASSERT_EQ(w().status_text->text(), "Complete") << pane_lines(w().log_area).join('\n').toStdString();
    EXPECT_FALSE(answers_.boxes().last().text.contains("already burned into"));
    const QString first = mac_display(ledger_mac(sim_.show(kPort)["mac"].toString()));

    const QString second = QStringLiteral("SIM-WINDOW-2");
    sim_.create(second, "esp32s3");
    w().port_combo->setCurrentText(second);
    answers_.message_box(QMessageBox::Cancel);
    run(w().execute_btn);
    const QString question = answers_.boxes().last().text;
    EXPECT_TRUE(question.contains(
        QStringLiteral("already burned into 1 other board(s), the ledger says: %1").arg(first)))
        << question.toStdString();
    EXPECT_TRUE(sim_.burns(second).isEmpty());

    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    EXPECT_EQ(w().status_text->text(), "Complete") << pane_lines(w().log_area).join('\n').toStdString();
    EXPECT_FALSE(sim_.burns(second).isEmpty());
}

// The summary names the key this run used, and "Copy key file to..." copies
// that very file: with a key per board it is the board's own key, never the
// one in the key field; a run that reached no key names none.
TEST_F(WindowLedger, TheSummaryNamesAndCopiesTheKeyTheRunUsed) {
    const QString folder = tree_.mkdir("board-keys");
    use_key_per_board(folder);
    choose("burn_key");
    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    const QString mac = ledger_mac(sim_.show(kPort)["mac"].toString());
    const QString key = folder + "/" + mac + ".bin";
    const QString sha = key_file_fingerprint(key);
    const QString said = w().ops_summary.text->text();
    EXPECT_TRUE(said.contains(QStringLiteral("Key file: %1 (SHA-256 %2...)").arg(key, sha.left(16))))
        << said.toStdString();
    EXPECT_FALSE(said.contains(key_)) << said.toStdString();
    ASSERT_TRUE(w().ops_summary.copy_key->isVisible());
    const QString copy = tree_.path("backup/board.bin");
    QDir().mkpath(tree_.path("backup"));
    answers_.file_dialog(copy);
    answers_.message_box(QMessageBox::Ok);
    w().ops_summary.copy_key->click();
    EXPECT_EQ(key_file_fingerprint(copy), sha);

    // Its key file gone: the next run is refused before it reaches a key,
    // and names none.
    ASSERT_TRUE(QFile::rename(key, key + ".moved"));
    answers_.message_box(QMessageBox::Ok);  // the failure
    run(w().execute_btn);
    EXPECT_TRUE(w().ops_summary.text->text().startsWith("FAILED")) << w().ops_summary.text->text().toStdString();
    EXPECT_FALSE(w().ops_summary.text->text().contains("Key file:"))
        << w().ops_summary.text->text().toStdString();
    EXPECT_FALSE(w().ops_summary.copy_key->isVisible());
}

// A status line is about what it was said for: a preview's "Would be
// refused" goes once the page or the chip changes, and a ledger name
// refused goes once the field holds the ledger in use again.
TEST_F(WindowLedger, AStatusLineGoesWhenWhatItSaidChanges) {
    w().key_edit->setText(tree_.write("short.bin", QByteArray(10, 'k')));
    choose("burn_key");
    for (const auto& change : std::initializer_list<std::function<void()>>{
             [this] { w().tabs->setCurrentIndex(1); },
             [this] { w()._select_chip("esp32c3"); }}) {
        w().tabs->setCurrentIndex(0);
        answers_.message_box(QMessageBox::Ok);  // the refusal
        run(w().preview_btn);
        ASSERT_EQ(w().status_text->text(), "Would be refused")
            << pane_lines(w().log_area).join('\n').toStdString();
        change();
        EXPECT_EQ(w().status_text->text(), "Ready");
    }

    w().ledger_edit->setText("postgresql://u:secret@db/x");
    w().apply_ledger_setting();
    ASSERT_TRUE(w().ledger_status->text().startsWith("Not used:"));
    w().ledger_edit->clear();
    w().apply_ledger_setting();
    EXPECT_TRUE(w().ledger_status->text().startsWith("In use:"))
        << w().ledger_status->text().toStdString();
}

// A board in Secure Download Mode shows no MAC: named on the Devices tab
// ("Use This Board"), its key per board is found by that name, and the
// Operations tab says which board is named until it is cleared.
TEST_F(WindowLedger, ABoardThatShowsNoMacIsNamedOnTheDevicesTab) {
    use_key_per_board(tree_.mkdir("board-keys"));
    choose("burn_key");
    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    ASSERT_EQ(w().status_text->text(), "Complete") << pane_lines(w().log_area).join('\n').toStdString();
    const QString mac = mac_display(ledger_mac(sim_.show(kPort)["mac"].toString()));
    sim_.set_efuse(kPort, "ENABLE_SECURITY_DOWNLOAD", 1);

    choose("flash");
    answers_.message_box(QMessageBox::Ok);  // the refusal
    run(w().preview_btn);
    EXPECT_TRUE(pane_lines(w().log_area).join('\n').contains("Name the board"))
        << pane_lines(w().log_area).join('\n').toStdString();

    DevicesTab& devices = *w().devices;
    devices.refresh();
    devices.table->selectRow(0);
    ASSERT_TRUE(devices.use_button->isEnabled());
    devices.use_button->click();
    EXPECT_FALSE(w().named_board->isHidden());
    EXPECT_TRUE(w().named_board->text().contains(mac)) << w().named_board->text().toStdString();
    answers_.message_box(QMessageBox::Ok);
    run(w().preview_btn);
    EXPECT_TRUE(pane_lines(w().log_area).join('\n').contains("it is taken for " + mac + ", as named"))
        << pane_lines(w().log_area).join('\n').toStdString();
    w().named_clear->click();
    EXPECT_TRUE(w().named_board->isHidden());
    EXPECT_TRUE(w()._params().board_mac.isEmpty());
}

TEST_F(WindowLedger, ALedgerThatCannotBeUsedBurnsNothing) {
    // A name the window refuses is not kept, and says why.
    w().ledger_edit->setText("postgresql://u:secret@db/x");
    w().apply_ledger_setting();
    EXPECT_TRUE(w().ledger_status->text().startsWith("Not used: a password does not belong"))
        << w().ledger_status->text().toStdString();
    EXPECT_EQ(w().settings.value("ledger").toString(), "");
    // A ledger that cannot be written: no burn.
    w().ledger_edit->setText(tree_.write("damaged.sqlite", QByteArray(8192, 'x')));
    w().apply_ledger_setting();
    EXPECT_TRUE(w().ledger_status->text().startsWith("Not available:"))
        << w().ledger_status->text().toStdString();
    choose("burn_key");
    answers_.message_box(QMessageBox::Ok);  // the failure
    run(w().execute_btn);
    EXPECT_TRUE(answers_.boxes().last().text.contains("The ledger cannot take records"))
        << answers_.boxes().last().text.toStdString();
    EXPECT_TRUE(sim_.burns(kPort).isEmpty());
}

// Pages after the first overwritten, as a disk fault or a lost write
// leaves a file: it opens, and its tables cannot be read.
void damage(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_GT(file.size(), 4096);
    file.seek(4096);
    file.write(QByteArray(file.size() - 4096, 'Z'));
}

void settle() {
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
}

// The ledger found damaged (or gone) while the window runs is set aside
// and made again from this station's record log, without a restart.
TEST_F(WindowLedger, ALedgerDamagedOrMovedAwayIsMadeAgainFromTheRecordLog) {
    choose("burn_key");
    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    const QString path = w().ledger()->location().path;
    DevicesTab& devices = *w().devices;
    ASSERT_EQ(devices.model->rowCount(), 1);

    damage(path);
    devices.refresh();
    settle();
    EXPECT_EQ(devices.model->rowCount(), 1) << devices.status->text().toStdString();
    const QString log = pane_lines(w().log_area).join('\n');
    EXPECT_TRUE(log.contains("was damaged; it was set aside as " + path + ".damaged-")) << log.toStdString();
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList({"ledger.sqlite.damaged-*"}).size(), 1);
    EXPECT_TRUE(w().ledger_status->text().startsWith("In use:")) << w().ledger_status->text().toStdString();

    // Damaged again before any record went in: not set aside over and over,
    // but said, until the user chooses the ledger again.
    damage(path);
    devices.refresh();
    settle();
    EXPECT_TRUE(w().ledger_status->text().contains("again after it was mended"))
        << w().ledger_status->text().toStdString();
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList({"ledger.sqlite.damaged-*"}).size(), 1);
    w().apply_ledger_setting();
    settle();
    EXPECT_EQ(devices.model->rowCount(), 1) << devices.status->text().toStdString();
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList({"ledger.sqlite.damaged-*"}).size(), 2);
    run(w().chip_info_btn);  // a run recorded: the ledger works again

    // Moved away by hand: never "no such table", never made again empty.
    ASSERT_TRUE(QFile::rename(path, path + ".moved"));
    devices.refresh();
    settle();
    EXPECT_EQ(devices.model->rowCount(), 1) << devices.status->text().toStdString();
    EXPECT_TRUE(pane_lines(w().log_area).join('\n').contains("is not there: it is made again from "
                                                             "this station's record log"));
}

// Where the log holds only part of a lost ledger, burns wait for the user's
// word; a fresh ledger then takes in what the log holds.
TEST_F(WindowLedger, ALostLedgerTheLogHoldsInPartWaitsForTheUsersWord) {
    // This station's log started after the ledger was made.
    ASSERT_TRUE(QFile::remove(record_log::station_log_path()));
    choose("burn_key");
    answers_.message_box_action(BURN_ACTION);
    run(w().execute_btn);
    const QString path = w().ledger()->location().path;
    damage(path);
    w().devices->refresh();
    settle();
    EXPECT_TRUE(w().ledger_status->text().contains("holds only part of it (1 record(s)"))
        << w().ledger_status->text().toStdString();
    EXPECT_FALSE(w().ledger_fresh->isHidden());
    // A blank chip now: only the ledger stands in the way of its burns.
    sim_.control({"reset", kPort});
    const int burned = int(sim_.burns(kPort).size());
    answers_.message_box(QMessageBox::Ok);  // the failure
    run(w().execute_btn);
    EXPECT_TRUE(answers_.boxes().last().text.contains("The ledger cannot take records"))
        << answers_.boxes().last().text.toStdString();
    EXPECT_EQ(int(sim_.burns(kPort).size()), burned);

    answers_.message_box(QMessageBox::Yes);
    w().ledger_fresh->click();
    EXPECT_TRUE(w().ledger_status->text().startsWith("In use:")) << w().ledger_status->text().toStdString();
    EXPECT_TRUE(w().ledger_fresh->isHidden());
    EXPECT_EQ(w().devices->model->rowCount(), 1);
}

}  // namespace
}  // namespace skarvel::testing
