// The window during and before a run: the bar follows a simulated write
// image by image and the log keeps one progress line per image; Preview
// shows the plan of either tab's operations and writes nothing; the picture
// of the flash marks what would be refused.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>

#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"
#include "tests/support/window_operations_test.h"
#include "ui/flash_map.h"

namespace skarvel {
namespace {

using testing::kPort;
using testing::WindowOperations;

struct Seen {
    int maximum;
    int value;
    QString line;
};

TEST_F(WindowOperations, TheBarFollowsASimulatedWriteImageByImage) {
    // Each block of a simulated write takes a while, as on a serial line.
    const testing::ScopedEnv slow("SKARVEL_SIM_DELAY", "0.03");
    w().tabs->setCurrentIndex(1);
    w().flash_plain_btn->click();
    QList<Seen> seen;
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const Seen now{w().fw_progress->bar()->maximum(), w().fw_progress->bar()->value(),
                           w().fw_progress->text()};
            if (seen.isEmpty() || seen.last().value != now.value ||
                seen.last().maximum != now.maximum || seen.last().line != now.line) {
                seen << now;
            }
            return w().state() == MainWindow::State::Idle;
        },
        120000));
    // Moving while it connects, then filling: never back, never past the end.
    int determinate = 0;
    int last = 0;
    bool application = false;
    for (const Seen& s : seen) {
        if (s.maximum == 100 && s.line.contains("Writing")) {
            ++determinate;
            EXPECT_GE(s.value, last) << s.line;
            EXPECT_LE(s.value, 100);
            last = s.value;
            application = application || s.line.contains("Writing application (4 of 4)");
        }
    }
    EXPECT_GE(determinate, 3) << "the bar never filled as the write went on";
    EXPECT_TRUE(application);
    EXPECT_GT(last, 90);
    EXPECT_TRUE(seen.first().line.startsWith("[0:0")) << seen.first().line;
    EXPECT_TRUE(w().fw_progress->isHidden());
    // One line of progress per image in the pane.
    const QStringList lines = testing::pane_lines(w().fw_log);
    EXPECT_EQ(lines.filter(QRegularExpression("Writing at 0x")).size(), 4) << lines.join('\n');
}

TEST_F(WindowOperations, PreviewShowsThePlanOfEitherTabAndWritesNothing) {
    const QString new_key = tree_.path("keys/new.bin");
    w().key_edit->setText(new_key);
    choose("full");
    const qsizetype boxes = answers_.boxes().size();
    run(w().preview_btn);
    const QString log = testing::pane_lines(w().log_area).join('\n');
    EXPECT_TRUE(log.contains("DRY RUN: the plan")) << log;
    EXPECT_TRUE(log.contains("eFuse SPI_BOOT_CRYPT_CNT: 0b000 -> 0b001")) << log;
    EXPECT_TRUE(log.contains("The question before it runs:")) << log;
    EXPECT_TRUE(w().ops_summary.text->text().startsWith(
        QStringLiteral("Preview \u2014 Full Process: it would go ahead")))
        << w().ops_summary.text->text();
    EXPECT_EQ(answers_.boxes().size(), boxes);  // nothing to ask: nothing runs
    EXPECT_FALSE(QFile::exists(new_key));

    // The Firmware tab's Preview names its four operations.
    w().tabs->setCurrentIndex(1);
    const QList<QAction*> items = w().fw_preview_btn->menu()->actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->text(), w().flash_plain_btn->text());
    items[0]->trigger();
    ASSERT_TRUE(testing::wait_until([&] { return w().state() == MainWindow::State::Idle; }));
    const QString fw = testing::pane_lines(w().fw_log).join('\n');
    EXPECT_TRUE(fw.contains("write-flash")) << fw;
    EXPECT_TRUE(fw.contains("Dry run: it would go ahead") ||
                w().fw_summary.text->text().contains("it would go ahead"))
        << w().fw_summary.text->text();
    for (const QStringList& run : sim_.history(kPort)) {
        EXPECT_FALSE(run.contains("write-flash") || run.contains("burn-key") ||
                     run.contains("burn-efuse"))
            << run.join(' ');
    }
}

TEST_F(WindowOperations, TheFlashMapShowsWhereImagesLandAndWhatIsWrong) {
    w().refresh_flash_map();
    const FlashLayout& shown = w().flash_map->layout();
    ASSERT_EQ(shown.images.size(), 4);
    EXPECT_FALSE(shown.partitions.isEmpty());
    EXPECT_TRUE(w().flash_map->problems().isEmpty()) << w().flash_map->problems().join('\n');
    EXPECT_EQ(shown.flash_size_source, "the bootloader's header");

    // The application given as the bootloader runs over the table.
    const QString bootloader = w().boot_edit->text();
    w().boot_edit->setText(w().app_edit->text());
    w().refresh_flash_map();
    EXPECT_TRUE(w().flash_map->problems().join('\n').contains("overlaps Partition"))
        << w().flash_map->problems().join('\n');
    w().boot_edit->setText(bootloader);

    // Another chip chosen: its images are flagged at once, before any Preview.
    w()._select_chip("esp32c3");
    w().refresh_flash_map();
    EXPECT_TRUE(w().flash_map->problems().join('\n').contains(
        "is an image for ESP32-S3, not for ESP32-C3"))
        << w().flash_map->problems().join('\n');
    w()._select_chip("esp32s3");
    w().refresh_flash_map();
    EXPECT_TRUE(w().flash_map->problems().isEmpty()) << w().flash_map->problems().join('\n');

    // Read Chip Info asks the board the size of its flash; the map uses it.
    run(w().chip_info_btn);
    EXPECT_EQ(w().flash_map->layout().flash_size_source, "the board");
    bool asked = false;
    for (const QStringList& run : sim_.history(kPort)) {
        asked = asked || run.contains("flash-id");
    }
    EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace skarvel
