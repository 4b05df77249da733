// What the window keeps between runs, and its smaller dialogs: settings,
// migration, reset, the one-time notice, the key file dialog, the port list,
// the Firmware tab's scan, Help and About.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTextEdit>
#include <QUrl>

#include "core/constants.h"
#include "core/board/key_files.h"
#include "core/tools/launch_config.h"
#include "serial/port_list.h"
#include "tests/support/board_test.h"
#include "tests/support/dialog_answers.h"
#include "tests/support/qt_print.h"
#include "tests/support/unprivileged.h"
#include "tests/support/window_test.h"
#include "ui/main_window.h"

namespace skarvel {
namespace {

// Builds main windows against the application's real settings store and checks what survives from
// one window to the next, and how the smaller dialogs, port list and image fields behave. A
// typical test seeds the store or edits the fields, closes the window so that it saves, then makes
// another and reads its widgets. Answers to dialogs are queued before the action that opens them,
// because the dialog is answered while that action is still running; the recorded boxes are
// inspected afterwards. The store is reopened for each access under the same names, so tests and
// windows share one state and the order of close, seed and make matters.
QSettings store() {
    // QSettings can be neither copied nor moved, so this must stay one return expression that
    // builds the result in place; a named local would not compile.
    return QSettings(COMPANY, APP_NAME);
}

// The fixture for the window tests here. Tests that want the first-run notice clear the store
// themselves; the others expect no notice among the recorded boxes.
class WindowSettings : public testing::WindowTest {
  protected:
    // The windows are locals of the test bodies, so they are destroyed before these two members
    // and can still use the answers and the files.
    testing::DialogAnswers answers_;
    testing::TempTree tree_;
};

// Two starts on one store: the first must show the notice, the second must not. The first window
// is not closed explicitly, so remembering the notice may not depend on the save that close()
// does.
TEST_F(WindowSettings, FirstRunShowsDefaultsAndTheNoticeOnce) {
    testing::clear_settings();
    // Queued before the window is made, since the notice opens during its start and needs an
    // answer by then.
    answers_.message_box(QMessageBox::Ok);
    {
        auto window = make_window();
        ASSERT_EQ(answers_.boxes().size(), 1);
        EXPECT_EQ(answers_.boxes().first().title, "Before you use Skarvel");
        EXPECT_TRUE(answers_.boxes().first().text.startsWith(
            "Flash encryption burns eFuses. That cannot be undone.\n\n"
            "\u2022 Back up the key file. Without it you cannot update that board.\n"));
        EXPECT_EQ(window->key_edit->text(), default_key_path());
        EXPECT_EQ(window->esptool_path->text(), BUNDLED_TOOL_DIR());
        EXPECT_EQ(window->espefuse_path->text(), BUNDLED_TOOL_DIR());
        EXPECT_EQ(window->baud_combo->currentText(), "115200");
        // The chip is compared by the item's data, the identifier the tools take, and not by the
        // text shown in the list.
        EXPECT_EQ(window->chip_combo->currentData().toString(), "esp32s2");
        EXPECT_FALSE(window->uart_disable->isChecked());
        EXPECT_FALSE(window->jtag_disable->isChecked());
    }
    auto again = make_window();  // no second notice
    // The count covers the whole test, so it is still 1 only if the second window asked nothing.
    EXPECT_EQ(answers_.boxes().size(), 1);
}

// A round trip through close() and a new window. Two fields deliberately do not come back as left:
// an empty tool folder returns as the bundled one, and the UART box returns unchecked.
TEST_F(WindowSettings, WhatIsSavedComesBackAtTheNextStart) {
    const QString key = tree_.write("k/key.bin");
    {
        auto window = make_window();
        window->key_edit->setText(key);
        window->esptool_path->setText("");  // empty: the bundled tools
        window->espefuse_path->setText(tree_.path("tools"));
        window->baud_combo->setCurrentText("460800");
        window->_select_chip("esp32c6");
        window->uart_disable->setChecked(true);  // never stored
        window->close();
    }
    // Read straight from the store before the next window exists, so a failure here points at
    // saving and one further down at loading.
    EXPECT_EQ(store().value("flash_baud").toString(), "460800");
    auto window = make_window();
    EXPECT_EQ(window->key_edit->text(), key);
    EXPECT_EQ(window->esptool_path->text(), BUNDLED_TOOL_DIR());
    EXPECT_EQ(window->espefuse_path->text(), tree_.path("tools"));
    EXPECT_EQ(window->baud_combo->currentText(), "460800");
    EXPECT_EQ(window->chip_combo->currentData().toString(), "esp32c6");
    // The bootloader's address depends on the chip: 0x0 on the ESP32-C6, 0x1000 on the default
    // ESP32-S2. The label therefore shows that restoring the chip also updated what is derived
    // from it.
    EXPECT_EQ(window->boot_label->text(), "0x0");
    EXPECT_FALSE(window->uart_disable->isChecked());
}

// The bundled folder has two forms: the field shows its full path, while the store and the run's
// parameters hold an empty string. All three places are checked.
TEST_F(WindowSettings, TheBundledToolsAreStoredAsNoFolderAtAll) {
    {
        auto window = make_window();
        EXPECT_EQ(window->esptool_path->text(), BUNDLED_TOOL_DIR());
        window->close();
    }
    // Stored as "the bundle", not as this installation's path to it: a moved
    // or updated installation still finds its own tools.
    EXPECT_EQ(store().value("esptool_path").toString(), "");
    EXPECT_EQ(store().value("espefuse_path").toString(), "");
    // A path an earlier version stored to a bundle that is gone means the bundle.
    store().setValue("esptool_path", tree_.path("old/share/skarvel/esptool"));
    // The stored folder was only named, not created, so the window finds nothing there and has to
    // fall back to the bundle.
    auto window = make_window();
    EXPECT_EQ(window->esptool_path->text(), BUNDLED_TOOL_DIR());
    // The field shows a path, yet the parameters stay empty, so code that reads them must take
    // empty as the bundled tools.
    EXPECT_EQ(window->_params().esptool_path, "");
}

// Each stored value is wrong in its own way: a baud rate and a chip that the lists do not offer,
// which give way to the defaults 115200 and esp32s2, and a key path that names a folder, which is
// completed.
TEST_F(WindowSettings, StoredValuesThatFitNoWidgetAreIgnored) {
    store().setValue("flash_baud", "57600");
    store().setValue("chip", "esp8266");
    store().setValue("key_file", tree_.path("folder-not-file"));
    auto window = make_window();
    EXPECT_EQ(window->baud_combo->currentText(), "115200");
    EXPECT_EQ(window->chip_combo->currentData().toString(), "esp32s2");
    // A name without .bin/.key is a folder: the default file name is appended.
    EXPECT_EQ(window->key_edit->text(),
              QDir::toNativeSeparators(tree_.path("folder-not-file/flash_encryption_key.bin")));
}

// Three windows are made in turn to pin when the older store counts: with no key path stored, with
// one stored, and with an empty one stored. Every seeded value differs from what the other store
// holds, so the chip shown tells which store was read.
TEST_F(WindowSettings, TheLegacyStoreIsTakenOverWhileNoKeyPathIsStored) {
    testing::clear_settings();
    QSettings legacy("VESTRANE", "Pellmark");
    legacy.setValue("key_file", tree_.path("legacy.bin"));
    // Stored as a number, while the window's own value is read as text elsewhere; QVariant
    // converts between the two, so both forms must be accepted.
    legacy.setValue("flash_baud", 921600);
    legacy.setValue("chip", "esp32s3");
    legacy.setValue("esptool_path", "");        // empty: not taken over
    legacy.setValue("saw_safety_notice", "1");  // never taken over
    // QSettings buffers its writes; this flushes them before the window opens the same store
    // through another object.
    legacy.sync();
    answers_.message_box(QMessageBox::Ok);  // the notice still shows once
    auto window = make_window();
    EXPECT_EQ(answers_.boxes().size(), 1);
    EXPECT_EQ(window->key_edit->text(), QDir::toNativeSeparators(tree_.path("legacy.bin")));
    EXPECT_EQ(window->baud_combo->currentText(), "921600");
    EXPECT_EQ(window->chip_combo->currentData().toString(), "esp32s3");
    EXPECT_EQ(window->esptool_path->text(), BUNDLED_TOOL_DIR());
    // The window is still open and has not saved on closing, so the value can be in the new store
    // only because the takeover wrote it there at once.
    EXPECT_EQ(store().value("flash_baud").toInt(), 921600);

    // With a key path in the store, the legacy store is not read.
    legacy.setValue("chip", "esp32p4");
    legacy.sync();
    // esp32c3 here against esp32p4 in the legacy store. The earlier window is left open on purpose
    // of this check: closing it would save its own esp32s3 over the seeded value.
    store().setValue("chip", "esp32c3");
    auto later = make_window();
    EXPECT_EQ(later->chip_combo->currentData().toString(), "esp32c3");

    // Not even when the key field was left empty and saved so: the user's
    // choices stay.
    store().setValue("key_file", "");
    // The legacy store still says 921600, so a takeover triggered by the empty key path would show
    // up as that rate.
    store().setValue("flash_baud", 115200);
    auto emptied = make_window();
    EXPECT_EQ(emptied->chip_combo->currentData().toString(), "esp32c3");
    EXPECT_EQ(emptied->baud_combo->currentText(), "115200");
}

// With no key path in the legacy store, none can be copied, so the presence of a copied path
// cannot be what marks the takeover as done.
TEST_F(WindowSettings, TheLegacyStoreIsTakenOverOnlyOnce) {
    testing::clear_settings();
    QSettings legacy("VESTRANE", "Pellmark");
    legacy.setValue("chip", "esp32s3");  // no key path there either
    legacy.sync();
    answers_.message_box(QMessageBox::Ok);  // the notice
    // The window is a temporary and is gone at the end of this statement, before the store is
    // changed for the next start.
    EXPECT_EQ(make_window()->chip_combo->currentData().toString(), "esp32s3");
    store().setValue("chip", "esp32c6");
    // A second takeover would bring esp32s3 back over the user's esp32c6.
    EXPECT_EQ(make_window()->chip_combo->currentData().toString(), "esp32c6");
}

// Every field is first moved away from its default, so a field that reset forgets is noticed. The
// port and the image are set too, because they describe the board at hand and must stay.
TEST_F(WindowSettings, ResetRestoresDefaultsButNotThePortOrFirmware) {
    auto window = make_window();
    window->key_edit->setText(tree_.path("x.bin"));
    window->esptool_path->setText("/elsewhere");
    window->baud_combo->setCurrentText("921600");
    window->_select_chip("esp32p4");
    window->uart_disable->setChecked(true);
    window->jtag_disable->setChecked(true);
    window->auto_detect->setChecked(false);
    window->port_combo->setCurrentText("COM9");
    window->app_edit->setText("app.bin");
    answers_.message_box(QMessageBox::Ok);
    window->_reset_settings();
    EXPECT_EQ(answers_.boxes().last().title, "Settings");
    EXPECT_EQ(answers_.boxes().last().text, "Defaults restored.");
    EXPECT_EQ(window->key_edit->text(), default_key_path());
    EXPECT_EQ(window->esptool_path->text(), BUNDLED_TOOL_DIR());
    EXPECT_EQ(window->baud_combo->currentText(), "115200");
    EXPECT_EQ(window->chip_combo->currentData().toString(), "esp32s2");
    EXPECT_FALSE(window->uart_disable->isChecked());
    EXPECT_FALSE(window->jtag_disable->isChecked());
    EXPECT_TRUE(window->auto_detect->isChecked());
    EXPECT_EQ(window->port_combo->currentText(), "COM9");
    EXPECT_EQ(window->app_edit->text(), "app.bin");
    // Nothing is stored until the next save; closing saves the defaults.
    EXPECT_NE(store().value("chip").toString(), "esp32s2");
    window->close();
    // The save on close reads the fields as reset left them: esp32p4 was chosen, reset put esp32s2
    // back, and esp32s2 is what gets stored.
    EXPECT_EQ(store().value("chip").toString(), "esp32s2");
}

// Puts a plain file where the Documents folder belongs, so that creating the default key folder
// below it has to fail.
TEST_F(WindowSettings, TheWindowOpensEvenWhenTheKeyFolderCannotBeMade) {
    const QString documents = QDir::homePath() + "/Documents";
    // The folder has to go first, since a file cannot be opened for writing at a path that is a
    // directory.
    QDir(documents).removeRecursively();
    QFile blocker(documents);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    answers_.message_box(QMessageBox::Ok);
    auto window = make_window();
    // Removed before the first ASSERT, which would leave the test early and keep the blocking file
    // in place for the tests after it.
    QFile::remove(documents);
    ASSERT_EQ(answers_.boxes().size(), 1);
    EXPECT_EQ(answers_.boxes().first().title, "Settings");
    EXPECT_TRUE(
        answers_.boxes().first().text.startsWith("The default key folder cannot be created"));
    // The field stays empty rather than naming a file in a folder that does not exist.
    EXPECT_EQ(window->key_edit->text(), "");
}

TEST_F(WindowSettings, BrowseKeyAddsBinWhereNeeded) {
    auto window = make_window();
    // The cases run in order on one window and build on each other: the cancelled last one expects
    // the field that the third left behind.
    const struct {
        QString chosen;  // empty: cancelled
        QString field;
    } cases[] = {
        {"/keys/mykey", "/keys/mykey.bin"},
        {"/keys/KEY.BIN", "/keys/KEY.BIN"},
        {"/keys/old.key", "/keys/old.key.bin"},
        {"", "/keys/old.key.bin"},
    };
    // Only .bin counts as the ending, in either case: KEY.BIN stays, mykey becomes mykey.bin, and
    // old.key becomes old.key.bin, although a stored path ending in .key is accepted as a file
    // name.
    for (const auto& c : cases) {
        answers_.file_dialog(c.chosen);
        window->_browse_key();
        EXPECT_EQ(window->key_edit->text(), c.field) << c.chosen.toStdString();
    }
    EXPECT_EQ(answers_.file_dialogs().last().title, "Choose Key File Location");
    // The cancelled dialog opened on the field's current content, which is the third case's
    // result.
    EXPECT_EQ(answers_.file_dialogs().last().start_path, "/keys/old.key.bin");
    EXPECT_EQ(answers_.file_dialogs().last().filter, "Key Files (*.bin);;All Files (*)");
}

// Makes entries with empty descriptions, keeping order and duplicates, so the window and not this
// helper has to drop repeated names.
QList<SerialPortEntry> ports_named(const QStringList& names) {
    QList<SerialPortEntry> ports;
    for (const QString& name : names) {
        ports << SerialPortEntry{name, {}};
    }
    return ports;
}

TEST_F(WindowSettings, PortListKeepsATypedPortOnlyWhenItIsListed) {
    QStringList listed;
    // The enumerator reads the list by reference, so assigning to it is all a test needs to plug
    // boards in or out before the next refresh.
    set_port_enumerator([&listed] { return ports_named(listed); });
    auto window = make_window();
    const struct {
        QStringList ports;
        QString typed;
        QString shown;
        int count;
    } cases[] = {
        {{"COM3", "COM7"}, "COM7", "COM7", 2},
        {{"COM3"}, "COM7", "COM3", 1},
        {{}, "COM7", "", 0},
        {{"COM3", "COM3", "COM4"}, "", "COM3", 2},  // listed once, at its first place
    };
    // A refresh keeps the typed text only if it is in the new list. COM7 typed with only COM3
    // listed gives COM3, and with nothing listed the field is emptied.
    for (const auto& c : cases) {
        listed = c.ports;
        window->port_combo->setCurrentText(c.typed);
        window->_populate_all_ports();
        EXPECT_EQ(window->port_combo->currentText(), c.shown) << c.typed.toStdString();
        EXPECT_EQ(window->port_combo->count(), c.count);
    }
    // An enumerator that throws must count as no ports: the exception may not leave
    // list_serial_ports(). This also replaces the enumerator that refers to the local list.
    set_port_enumerator(
        []() -> QList<SerialPortEntry> { throw std::runtime_error("no enumerator"); });
    EXPECT_TRUE(list_serial_ports().isEmpty());
}

// The list shows name and description joined by a dash, but a run gets the bare name, since the
// joined text is no device path. An empty description adds no dash.
TEST_F(WindowSettings, PortListShowsEachPortsDescriptionAndGivesTheToolsItsNameAlone) {
    set_port_enumerator([] {
        return QList<SerialPortEntry>{{"/dev/ttyUSB0", "CP2102N USB to UART Bridge Controller"},
                                      {"/dev/ttyACM0", ""}};
    });
    auto window = make_window();
    ASSERT_EQ(window->port_combo->count(), 2);
    EXPECT_EQ(window->port_combo->itemText(0),
              "/dev/ttyUSB0 \u2014 CP2102N USB to UART Bridge Controller");
    EXPECT_EQ(window->port_combo->itemText(1), "/dev/ttyACM0");
    EXPECT_EQ(window->_params().port, "/dev/ttyUSB0");
    // A port typed by hand is the port as typed.
    window->port_combo->setEditText("/dev/ttyUSB7");
    // This text matches no listed entry, so the parameters must come from the edited text and not
    // from the entry that was selected before.
    EXPECT_EQ(window->_params().port, "/dev/ttyUSB7");
}

TEST_F(WindowSettings, TheChosenPortIsChosenAgainAtTheNextStartWhenItIsListed) {
    QStringList listed{"/dev/ttyUSB0", "/dev/ttyUSB1"};
    set_port_enumerator([&listed] { return ports_named(listed); });
    {
        auto window = make_window();
        // The second entry, because the first would be selected anyway and would prove nothing
        // about the stored choice.
        window->port_combo->setCurrentIndex(1);
        window->close();
    }
    EXPECT_EQ(make_window()->_params().port, "/dev/ttyUSB1");
    // Unplugged since: the list's own first port, not a port that is not there.
    listed = {"/dev/ttyUSB0"};
    EXPECT_EQ(make_window()->_params().port, "/dev/ttyUSB0");
}

TEST_F(WindowSettings, SimulatedBoardsFollowTheRealPortsInDemoMode) {
    set_port_enumerator([] { return ports_named({"COM3"}); });
    testing::SimBoards sim;
    sim.create("SIM-B", "esp32");
    sim.create("SIM-A", "esp32s3");
    auto window = make_window();
    QStringList items;
    for (int i = 0; i < window->port_combo->count(); ++i) {
        items << window->port_combo->itemText(i);
    }
    EXPECT_EQ(items, (QStringList{"COM3", "SIM-A", "SIM-B"}));
}

// In demo mode the scan starts at the selected chip's sample build, as
// the README says; the demo writes one per chip.
TEST_F(WindowSettings, TheDemosScanStartsAtTheSelectedChipsSampleBuild) {
    testing::SimBoards sim;
    const QString sample = sim.dir() + "/firmware/esp32c3";
    QDir().mkpath(sample);
    auto window = make_window();
    window->_select_chip("esp32c3");
    answers_.file_dialog("");
    window->_scan_bins();
    ASSERT_FALSE(answers_.file_dialogs().isEmpty());
    EXPECT_EQ(answers_.file_dialogs().last().start_path, sample);
    // A chip the demo wrote no build for: where the scan was last.
    window->_select_chip("esp32h2");
    answers_.file_dialog("");
    window->_scan_bins();
    EXPECT_NE(answers_.file_dialogs().last().start_path, sample);
}

#ifndef Q_OS_WIN
TEST(SerialPorts, OffWindowsOnlyUsbSerialDevicesAreListed) {
    set_port_enumerator({});
    for (const SerialPortEntry& port : list_serial_ports()) {
        EXPECT_TRUE(port.name.startsWith("/dev/tty")) << port.name.toStdString();
        EXPECT_FALSE(port.name.startsWith("/dev/ttyS")) << port.name.toStdString();
    }
}
#endif

TEST_F(WindowSettings, ScanFillsOnlyWhatItFoundAndReportsAnUnreadableTable) {
    auto window = make_window();
    // One image of the four, so the scan has to report 1/4 and must leave the bootloader field,
    // filled next, as it is.
    tree_.write("only-app/Sketch.ino.bin", testing::app_image(64, 1));
    window->boot_edit->setText("kept.bin");
    // An earlier line in the pane shows that the scan adds to the log instead of replacing it.
    window->fw_log->setPlainText("earlier");
    answers_.file_dialog(tree_.path("only-app"));
    window->_scan_bins();
    EXPECT_EQ(window->boot_edit->text(), "kept.bin");
    EXPECT_TRUE(window->app_edit->text().endsWith("Sketch.ino.bin"));
    const QStringList lines = testing::pane_lines(window->fw_log);
    EXPECT_EQ(lines.first(), "earlier");
    EXPECT_TRUE(lines.at(1).startsWith("Arduino scan in ")) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.at(1).endsWith(": found 1/4 binaries"));  // no time stamp

    answers_.file_dialog("");  // cancelled: nothing happens
    window->_scan_bins();
    EXPECT_EQ(testing::pane_lines(window->fw_log), lines);

    window->_clear_bins();
    EXPECT_EQ(window->boot_edit->text(), "");
    EXPECT_EQ(window->app_edit->text(), "");
    // Clearing empties the image fields without adding to the log or removing from it.
    EXPECT_EQ(testing::pane_lines(window->fw_log), lines);
}

// One window scans and saves a log, the next must know both the images and the folders. The later
// dialogs are cancelled, so they reveal where they open without changing what is remembered.
TEST_F(WindowSettings, FirmwareAndEachDialogsFolderAreRememberedAtTheNextStart) {
    const testing::ArduinoBuild build(tree_, "sketch/build");
    tree_.mkdir("logs");
    {
        auto window = make_window();
        answers_.file_dialog(tree_.path("sketch/build"));
        window->_scan_bins();
        answers_.file_dialog(tree_.path("logs/run.txt"));
        window->save_log(window->fw_log);
        window->close();
    }
    auto window = make_window();
    EXPECT_EQ(window->boot_edit->text(), build.set.bootloader);
    EXPECT_EQ(window->part_edit->text(), build.set.partition);
    EXPECT_EQ(window->boot_app0_edit->text(), build.set.boot_app0);
    EXPECT_EQ(window->app_edit->text(), build.set.app);
    // Each kind of dialog opens where that kind was last chosen.
    answers_.file_dialog("");
    window->_browse(window->app_edit, "BIN Files (*.bin)");
    EXPECT_EQ(answers_.file_dialogs().last().start_path, tree_.path("sketch/build"));
    answers_.file_dialog("");
    window->_scan_bins();
    EXPECT_EQ(answers_.file_dialogs().last().start_path, tree_.path("sketch/build"));
    answers_.file_dialog("");
    window->save_log(window->log_area);
    // Only the beginning is compared, because a proposed file name follows the folder. The log was
    // saved from the other pane, so both panes share one remembered folder.
    EXPECT_TRUE(answers_.file_dialogs().last().start_path.startsWith(tree_.path("logs") + "/"))
        << answers_.file_dialogs().last().start_path.toStdString();
    answers_.file_dialog("");
    window->_browse_dir(window->esptool_path);
    EXPECT_EQ(answers_.file_dialogs().last().start_path, "");  // never chosen yet
}

TEST_F(WindowSettings, ImagesAndBuildFoldersDroppedOnTheFirmwareTabArePlacedByName) {
    auto window = make_window();
    window->show();
    const testing::ArduinoBuild build(tree_, "dropped/build");
    // Plays a drag by sending the two events straight to the widget. Delivery is synchronous, so
    // the fields can be checked as soon as this returns, and the data outlives both events.
    const auto drop = [&](const QStringList& paths) {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : paths) {
            urls << QUrl::fromLocalFile(path);
        }
        data.setUrls(urls);
        // The page under the image fields takes the drop.
        QWidget* target = window->app_edit->parentWidget()->parentWidget();
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        // In a real drag Qt delivers the drop only after the enter event was accepted, so
        // acceptance is checked and not just the outcome.
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
    };
    // Two files, in any order: each to its field, the others untouched.
    window->boot_edit->setText("kept.bin");
    // The application comes first although its field is last, so placing by position would put it
    // in the wrong field.
    drop({build.set.app, build.set.partition});
    EXPECT_EQ(window->app_edit->text(), build.set.app);
    EXPECT_EQ(window->part_edit->text(), build.set.partition);
    EXPECT_EQ(window->boot_edit->text(), "kept.bin");
    // A build folder: scanned as if chosen.
    window->_clear_bins();
    drop({tree_.path("dropped/build")});
    EXPECT_EQ(window->boot_edit->text(), build.set.bootloader);
    EXPECT_EQ(window->boot_app0_edit->text(), build.set.boot_app0);
}

// Starting a write with empty image fields leads through two dialogs in one click: the message
// with its extra button, then the folder choice. Both answers must be queued before the click.
TEST_F(WindowSettings, MissingImagesOfferAScanOfABuildFolder) {
    auto window = make_window();
    const testing::ArduinoBuild build(tree_, "offered/build");
    // A port is filled in so that the images are what the check finds missing.
    window->port_combo->setEditText("SIM-NONE");
    answers_.message_box_action("Scan Build Folder...");
    answers_.file_dialog(tree_.path("offered/build"));
    window->flash_plain_btn->click();
    ASSERT_FALSE(answers_.boxes().isEmpty());
    EXPECT_EQ(answers_.boxes().last().title, "Validation");
    EXPECT_EQ(answers_.boxes().last().action_buttons, QStringList{"Scan Build Folder..."});
    EXPECT_EQ(window->tabs->currentIndex(), 1);
    EXPECT_EQ(window->app_edit->text(), build.set.app);
    // The scan only fills the fields; the write does not go on by itself and has to be started
    // again.
    EXPECT_EQ(window->state(), MainWindow::State::Idle);  // nothing started
}

TEST_F(WindowSettings, AnUnreadablePartitionTableDuringAScanIsAMessage) {
    // The superuser can read a file whatever its permissions, so the unreadable table can only be
    // tested without those rights. On false this process has nothing to check and returns.
    if (!testing::continue_unprivileged()) {
        return;
    }
    auto window = make_window();
    testing::ArduinoBuild build(tree_);
    // The file can still be found by name but not opened for reading, so the scan gets as far as
    // the table and fails there.
    QFile::setPermissions(build.set.partition, QFile::WriteOwner);
    answers_.file_dialog(tree_.path("build"));
    answers_.message_box(QMessageBox::Ok);
    window->_scan_bins();
    EXPECT_EQ(answers_.boxes().last().title, "Validation");
    EXPECT_TRUE(answers_.boxes().last().text.startsWith("Cannot read the partition table"));
    // A table that cannot be read is not placed in its field, so a later run cannot pick it up
    // from there.
    EXPECT_EQ(window->part_edit->text(), "");
}

TEST_F(WindowSettings, HelpPageAndAboutBox) {
    auto window = make_window();
    const QString html = window->help_html();
    for (const char* heading : {"Select your chip first", "Arduino Workflow", "Flash Addresses",
                                "What Encryption Covers", "CLI", "Free software"}) {
        EXPECT_TRUE(html.contains(QString(">%1</h2>").arg(heading))) << heading;
    }
    EXPECT_TRUE(html.contains(QString::fromUtf8("<p>Skarvel \u00b7 v4.1</p>")));
    EXPECT_TRUE(html.contains("pellmark_cli_v3 full -p COM3 --chip esp32s3 -k key.bin -a app.bin"));
    EXPECT_TRUE(html.contains("href=\"" + DONATE_URL + "\""));

    QList<QUrl> opened;
    dialogs::set_url_hook([&opened](const QUrl& url) { opened << url; });
    const struct {
        QString action;  // empty: closed
        QList<QUrl> urls;
    } cases[] = {
        {"", {}},
        {"Donate", {QUrl(DONATE_URL)}},
        {"Project site", {QUrl(PROJECT_URL)}},
    };
    for (const auto& c : cases) {
        opened.clear();
        if (c.action.isEmpty()) {
            answers_.message_box(QMessageBox::Close);
        } else {
            answers_.message_box_action(c.action);
        }
        window->_show_about();
        EXPECT_EQ(opened, c.urls) << c.action.toStdString();
    }
    dialogs::set_url_hook({});
    const auto& about = answers_.boxes().last();
    EXPECT_EQ(about.title, "About Skarvel");
    EXPECT_TRUE(
        about.text.startsWith("<h3>Skarvel 4.1</h3><p>Flash encryption for ESP32 boards.</p>"));
    EXPECT_EQ(about.action_buttons, (QStringList{"Donate", "Project site"}));
    // Enter closes it: a web page opens only on a deliberate click.
    EXPECT_EQ(about.default_button, QMessageBox::Close);
    EXPECT_EQ(about.informative_text,
              "If this tool helped, a donation keeps it updated for new chips.");
}

}  // namespace
}  // namespace skarvel
