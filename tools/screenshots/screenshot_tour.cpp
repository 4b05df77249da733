// Drives Skarvel through the full process on a simulated board and saves
// screenshots of each tab, mid-run and after, for the README.
//
//   scripts/screenshots.sh        (runs this under Xvfb)
//
// Needs the device simulator on PYTHONPATH, SKARVEL_SIM_DIR and an
// interpreter with cryptography in SKARVEL_PYTHON; the script sets them.

#include <QApplication>
#include <QProgressBar>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QTableView>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <cstdio>

#include "app/app_fonts.h"
#include "core/constants.h"
#include "ui/dialogs.h"
#include "ui/devices_tab.h"
#include "tests/support/sim_installs.h"
#include "ui/main_window.h"
#include "ui/production_card.h"
#include "ui/production_tab.h"
#include "ui/run_progress.h"

namespace {

using skarvel::MainWindow;

void wait(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

void wait_idle(MainWindow& window) {
    while (window.state() != MainWindow::State::Idle) {
        wait(50);
    }
    wait(300);
}

void save(MainWindow& window, const QString& folder, const QString& name) {
    const QString path = QDir(folder).filePath(name);
    window.grab().save(path);
    std::printf("saved %s\n", qPrintable(path));
}

// An ESP32-S3 image: magic, segments, SPI mode, 4 MB flash, the chip id (9).
QByteArray image(int size, int seed) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        data[i] = char((seed * 31 + i * 7) & 0xff);
    }
    data[0] = char(0xE9);
    data[1] = 4;
    data[2] = 2;
    data[3] = 0x20;
    data[12] = 9;
    data[13] = 0;
    return data;
}

// Arduino's default table for a 4 MB flash: nvs, otadata, two
// applications, spiffs and a core dump.
QByteArray partition_table() {
    const struct {
        int type, subtype;
        quint32 offset, size;
        const char* label;
    } entries[] = {{1, 0x02, 0x9000, 0x5000, "nvs"},        {1, 0x00, 0xE000, 0x2000, "otadata"},
                   {0, 0x10, 0x10000, 0x140000, "app0"},    {0, 0x11, 0x150000, 0x140000, "app1"},
                   {1, 0x82, 0x290000, 0x160000, "spiffs"}, {1, 0x03, 0x3F0000, 0x10000, "coredump"}};
    QByteArray table;
    for (const auto& e : entries) {
        QByteArray entry = QByteArray::fromHex("aa50");
        entry.append(char(e.type)).append(char(e.subtype));
        for (const quint32 value : {e.offset, e.size}) {
            for (int shift = 0; shift < 32; shift += 8) {
                entry.append(char((value >> shift) & 0xff));
            }
        }
        entry += QByteArray(e.label).leftJustified(16, '\0') + QByteArray(4, '\0');
        table += entry;
    }
    // The MD5 entry the build tools add after the partitions.
    table += QByteArray::fromHex("ebeb") + QByteArray(14, char(0xFF)) +
             QCryptographicHash::hash(table, QCryptographicHash::Md5);
    return table + QByteArray(3072 - table.size(), char(0xFF));
}

void write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(data);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(skarvel::APP_NAME);
    QApplication::setOrganizationName(skarvel::COMPANY);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    const QString family = skarvel::load_app_fonts();
    QApplication::setFont(QFont(family, 10));

    QTemporaryDir work;
    const QString build = work.filePath("Sketch/build");
    write(build + "/Sketch.ino.bootloader.bin", image(16384, 1));
    write(build + "/Sketch.ino.partitions.bin", partition_table());
    write(build + "/boot_app0.bin", QByteArray(8192, char(0xFF)));
    write(build + "/Sketch.ino.bin", image(262144, 2));
    // Tools a user might already have, for the Settings page's list: pipx,
    // an ESP-IDF 5.4 environment (version 4) and an Arduino core.
    skarvel::testing::SimTools pipx;
    pipx.version = QStringLiteral("5.1.0");
    skarvel::testing::make_sim_venv(QDir::home().filePath(".local/share/pipx/venvs/esptool"), pipx);
    skarvel::testing::SimTools idf;
    idf.version = QStringLiteral("4.8.1");
    skarvel::testing::make_sim_venv(
        QDir::home().filePath(".espressif/python_env/idf5.4_py3.11_env"), idf);
    skarvel::testing::write_sim_executables(
        QDir::home().filePath(".arduino15/packages/esp32/tools/esptool_py/5.1.0"), pipx);
    QSettings(skarvel::COMPANY, skarvel::APP_NAME).setValue("saw_safety_notice", "1");
    QSettings(skarvel::COMPANY, skarvel::APP_NAME)
        .setValue("key_file", work.filePath("keys/flash_encryption_key.bin"));

    // Every question is answered yes, the first question before a burn
    // shown for a picture first; the scan gets the build folder.
    // `confirmation`: where the next such question's picture goes.
    QString confirmation = QStringLiteral("screenshot-confirmation.png");
    skarvel::dialogs::set_message_box_hook(
        [&](const skarvel::dialogs::MessageBoxRequest& request) {
            if (request.title == QLatin1String("Permanent change") && !confirmation.isEmpty()) {
                QMessageBox box(QMessageBox::Warning, request.title, request.text,
                                QMessageBox::Cancel);
                for (const QString& action : request.action_buttons) {
                    box.addButton(action, QMessageBox::ActionRole);
                }
                if (!request.detailed_text.isEmpty()) {
                    box.setDetailedText(request.detailed_text);
                }
                box.show();
                wait(300);
                const QString path = QDir(out).filePath(confirmation);
                box.grab().save(path);
                std::printf("saved %s\n", qPrintable(path));
                confirmation.clear();
            }
            // The act the question offers (its named button), else yes.
            return skarvel::dialogs::MessageBoxAnswer{
                QMessageBox::Yes, request.action_buttons.value(0), true};
        });
    skarvel::dialogs::set_file_dialog_hook(
        [&build](const skarvel::dialogs::FileDialogRequest&) { return build; });

    MainWindow window(family);
    window.resize(1240, 1180);
    window.show();
    window._populate_all_ports();
    window.port_combo->setCurrentText("SIM-ESP32S3");
    window._select_chip("esp32s3");
    window.tabs->setCurrentIndex(1);
    window._scan_bins();
    wait(300);
    save(window, out, "screenshot-firmware-scan.png");

    window.tabs->setCurrentIndex(0);
    window.op_group->button(4)->setChecked(true);  // Full Process
    window.execute_btn->click();
    // Mid-run: the write with its bar and its progress line.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000 && window.state() != MainWindow::State::Idle) {
        wait(100);
        if (window.worker && window.progress->bar()->maximum() == 100 &&
            window.progress->bar()->value() >= 40) {
            break;
        }
    }
    save(window, out, "screenshot-running.png");
    wait_idle(window);
    save(window, out, "screenshot.png");

    window.tabs->setCurrentIndex(1);
    window.enc_flash_btn->click();
    clock.restart();
    while (clock.elapsed() < 60000 && window.state() != MainWindow::State::Idle) {
        wait(100);
        if (window.fw_progress->bar()->maximum() == 100 && window.fw_progress->bar()->value() >= 40) {
            break;
        }
    }
    save(window, out, "screenshot-firmware-running.png");
    wait_idle(window);
    save(window, out, "screenshot-firmware.png");

    // The picture of the flash with a fault in it: the application chosen
    // as the bootloader runs over the partition table.
    const QString bootloader = window.boot_edit->text();
    window.boot_edit->setText(window.app_edit->text());
    window.refresh_flash_map();
    wait(300);
    save(window, out, "screenshot-flash-map-overlap.png");
    window.boot_edit->setText(bootloader);
    window.refresh_flash_map();

    // A table that puts otadata at 0x12000 and app0 at 0x20000: the
    // addresses beside the images follow it.
    {
        struct Row {
            const char* label;
            quint8 type, subtype;
            quint32 offset, size;
        };
        const Row rows[] = {{"nvs", 1, 0x02, 0x9000, 0x9000},
                            {"otadata", 1, 0x00, 0x12000, 0x2000},
                            {"app0", 0, 0x10, 0x20000, 0x180000},
                            {"app1", 0, 0x11, 0x1A0000, 0x180000},
                            {"spiffs", 1, 0x82, 0x320000, 0xC0000},
                            {"coredump", 1, 0x03, 0x3E0000, 0x20000}};
        QByteArray table;
        for (const Row& row : rows) {
            QByteArray entry(32, '\0');
            entry[0] = char(0xAA);
            entry[1] = char(0x50);
            entry[2] = char(row.type);
            entry[3] = char(row.subtype);
            for (int i = 0; i < 4; ++i) {
                entry[4 + i] = char((row.offset >> (8 * i)) & 0xff);
                entry[8 + i] = char((row.size >> (8 * i)) & 0xff);
            }
            entry.replace(12, int(qstrlen(row.label)), row.label);
            table += entry;
        }
        table += QByteArray("\xEB\xEB", 2) + QByteArray(14, char(0xFF)) +
                 QCryptographicHash::hash(table, QCryptographicHash::Md5);
        const QString moved = QDir(work.path()).filePath("zigbee.partitions.bin");
        QFile file(moved);
        file.open(QIODevice::WriteOnly);
        file.write(table + QByteArray(3072 - table.size(), char(0xFF)));
        file.close();
        const QString partition = window.part_edit->text();
        window.part_edit->setText(moved);
        window.refresh_flash_map();
        wait(300);
        save(window, out, "screenshot-flash-map-moved.png");
        window.part_edit->setText(partition);
        window.refresh_flash_map();
    }

    // Show the tool folders of an installed build, not this machine's source
    // tree (only for the picture: the fields are given back afterwards).
    const QString esptool_dir = window.esptool_path->text();
    const QString espefuse_dir = window.espefuse_path->text();
    window.esptool_path->setText(QStringLiteral("/usr/share/skarvel/esptool"));
    window.espefuse_path->setText(QStringLiteral("/usr/share/skarvel/esptool"));
    window.tabs->setCurrentIndex(4);
    wait(200);
    save(window, out, "screenshot-settings.png");
    window.esptool_path->setText(esptool_dir);
    window.espefuse_path->setText(espefuse_dir);
    window.tabs->setCurrentIndex(5);
    wait(200);
    save(window, out, "screenshot-help.png");

    // The Production tab: seven more boards of mixed chips, each finding out
    // its chip and taking the images built for it; the tour's own board,
    // prepared with other firmware above, is refused, as it would be. Two
    // fail: an ESP32-C2 the firmware folder has no folder for, and an
    // ESP32-P4 whose tool dies in the middle of the write.
    const QString python = qEnvironmentVariable("SKARVEL_PYTHON", QStringLiteral("python3"));
    const QString bench = work.filePath("bench");
    for (const char* chip : {"esp32s3", "esp32", "esp32s2", "esp32c3", "esp32c6", "esp32h2"}) {
        const QString id = QLatin1String(chip);
        QProcess::execute(python, {"-m", "devicesim", "sample-firmware", "--output",
                                   bench + "/" + id, "--chip", id});
        if (id != QLatin1String("esp32s3")) {
            QProcess::execute(python, {"-m", "devicesim", "create", "--port",
                                       "SIM-" + id.toUpper(), "--chip", id});
        }
    }
    for (const char* chip : {"esp32c2", "esp32p4"}) {
        QProcess::execute(python, {"-m", "devicesim", "create", "--port",
                                   "SIM-" + QString::fromLatin1(chip).toUpper(), "--chip",
                                   QString::fromLatin1(chip)});
    }
    QProcess::execute(python, {"-m", "devicesim", "sample-firmware", "--output",
                               bench + "/esp32p4", "--chip", "esp32p4"});
    QProcess::execute(python, {"-m", "devicesim", "fault", "SIM-ESP32P4", "die-mid-write"});
    skarvel::ProductionTab& production = *window.production;
    window.tabs->setCurrentWidget(&production);
    production.operation->setCurrentIndex(production.operation->findData("full"));
    production.chip->setCurrentIndex(production.chip->findData("auto"));
    production.firmware_edit->setText(bench);
    production.keys_edit->setText(work.filePath("bench-keys"));
    QDir().mkpath(work.filePath("bench-keys"));
    // Only the tour's own board has a serial line to read its boot from.
    window.boot_watch->setChecked(false);
    production.start_button->click();
    clock.restart();
    while (clock.elapsed() < 120000 && production.running()) {
        wait(100);
        int writing = 0;
        for (const skarvel::ProductionCard* card : production.cards()) {
            writing += card->percent() >= 30 ? 1 : 0;
        }
        if (writing >= 3) {
            break;
        }
    }
    save(window, out, "screenshot-production-running.png");
    while (production.running()) {
        wait(100);
    }
    wait(300);
    save(window, out, "screenshot-production.png");
    window.boot_watch->setChecked(true);

    // Release mode in one go on a new ESP32-S3: its question lists every
    // release eFuse with what it takes away; the log ends with the board
    // seen to boot in Secure Download Mode.
    QProcess::execute(python, {"-m", "devicesim", "create", "--port", "SIM-RELEASE", "--chip",
                               "esp32s3"});
    window.tabs->setCurrentIndex(0);
    window._populate_all_ports();
    window.port_combo->setCurrentText("SIM-RELEASE");
    const QString tour_key = window.key_edit->text();
    window.key_edit->setText(work.filePath("keys/release_key.bin"));
    window.op_group->button(4)->setChecked(true);  // Full Process
    window.release_mode->setChecked(true);
    confirmation = QStringLiteral("screenshot-release-confirmation.png");
    window.execute_btn->click();
    wait_idle(window);
    save(window, out, "screenshot-release.png");
    window.release_mode->setChecked(false);
    window.port_combo->setCurrentText("SIM-ESP32S3");
    window.key_edit->setText(tour_key);

    // Each tab as the window opens on a 1366 x 768 laptop and on a 1920 x
    // 1080 screen, each less a 40-pixel panel.
    const struct {
        const char* name;
        QSize available;
    } screens[] = {{"1366x768", {1366, 728}}, {"1920x1080", {1920, 1040}}};
    const char* pages[] = {"operations", "firmware", "production", "devices", "settings", "help"};
    // The board the tour prepared, with its history.
    window.devices->table->selectRow(0);
    window.tabs->setCurrentIndex(0);
    // The tool folders of an installed build here too, not this machine's.
    window.esptool_path->setText(QStringLiteral("/usr/share/skarvel/esptool"));
    window.espefuse_path->setText(QStringLiteral("/usr/share/skarvel/esptool"));
    for (const auto& screen : screens) {
        window.resize(skarvel::window_sizes_for(screen.available).initial);
        wait(300);
        for (int tab = 0; tab < 6; ++tab) {
            window.tabs->setCurrentIndex(tab);
            wait(300);
            save(window, out, QStringLiteral("tab-%1-%2.png").arg(pages[tab], screen.name));
        }
    }
    return 0;
}
