// The device ledger in the window: a key per board from the Operations tab,
// the Devices tab after a run (filter, history, a key file gone missing),
// a key in boards never replaced without a question, and the ledger's
// setting.

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTableView>
#include <QUuid>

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

}  // namespace
}  // namespace skarvel::testing
