// A log pane under a flood: the pane keeps a bounded number of lines and
// says when it leaves some out, and Save Log still has every line.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"
#include "tests/support/window_test.h"
#include "ui/log_feed.h"
#include "ui/log_style.h"
#include "ui/theme.h"

namespace skarvel {
namespace {

TEST(LogFeed, AFloodIsBoundedInThePaneAndWholeInTheSavedLog) {
    QTextEdit pane;
    LogFeed feed(&pane);
    constexpr int kLines = 60000;
    for (int i = 0; i < kLines; ++i) {
        feed.append(QStringLiteral("line %1").arg(i));
    }
    ASSERT_TRUE(testing::wait_until([&] { return feed.idle(); }));
    feed.flush();
    const QStringList shown = testing::pane_lines(&pane);
    EXPECT_LE(shown.size(), LogFeed::MAX_PANE_LINES);
    EXPECT_EQ(shown.last(), QStringLiteral("line %1").arg(kLines - 1));
    EXPECT_TRUE(shown.join('\n').contains("lines not shown here: Save Log keeps every line"));

    testing::TempTree tree;
    QString error;
    ASSERT_TRUE(feed.save_to(tree.path("saved.txt"), &error)) << error.toStdString();
    QFile saved(tree.path("saved.txt"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = saved.readAll().split('\n');
    ASSERT_EQ(lines.size(), kLines + 1);  // the last line ends with a line feed
    EXPECT_EQ(lines.first(), "line 0");
    EXPECT_EQ(lines[kLines - 1], QByteArray("line ") + QByteArray::number(kLines - 1));

    // A new run starts a new log.
    feed.reset();
    feed.append("fresh");
    ASSERT_TRUE(feed.save_to(tree.path("fresh.txt"), &error));
    QFile fresh(tree.path("fresh.txt"));
    ASSERT_TRUE(fresh.open(QIODevice::ReadOnly));
    EXPECT_EQ(fresh.readAll(), "fresh\n");
    EXPECT_EQ(testing::pane_lines(&pane), QStringList{"fresh"});
}

// A write's progress is one line per image in the pane, rewritten in place,
// also when its lines arrive in separate batches; Save Log keeps them all.
TEST(LogFeed, ProgressLinesFoldToOnePerImage) {
    QTextEdit pane;
    LogFeed feed(&pane);
    const auto at = [](int address, int percent) {
        return QStringLiteral("[10:00:00] Writing at 0x%1... (%2 %)").arg(address, 8, 16, QLatin1Char('0')).arg(percent);
    };
    feed.append("[10:00:00] Compressed 8192 bytes to 100...");
    feed.append(at(0x1000, 10));
    feed.append(at(0x2000, 50));
    feed.flush();  // a batch ends in the middle of an image
    feed.append(at(0x3000, 100));
    feed.append("[10:00:01] Wrote 8192 bytes at 0x00001000");
    feed.append(at(0x10000, 20));
    feed.append(at(0x11000, 100));
    feed.append("");
    feed.append(at(0x20000, 100));  // after a blank line: a line of its own
    feed.flush();
    EXPECT_EQ(testing::pane_lines(&pane),
              (QStringList{"[10:00:00] Compressed 8192 bytes to 100...", at(0x3000, 100),
                           "[10:00:01] Wrote 8192 bytes at 0x00001000", at(0x11000, 100), "",
                           at(0x20000, 100)}));
    testing::TempTree tree;
    QString error;
    ASSERT_TRUE(feed.save_to(tree.path("saved.txt"), &error));
    QFile saved(tree.path("saved.txt"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().count('\n'), 9);
}

TEST(LogFeed, ThePaneFollowsTheEndThroughResizesUnlessScrolledUp) {
    QTextEdit pane;
    pane.resize(400, 300);
    pane.show();
    LogFeed feed(&pane);
    QScrollBar* bar = pane.verticalScrollBar();
    for (int i = 0; i < 200; ++i) {
        feed.append(QStringLiteral("line %1").arg(i));
    }
    feed.flush();
    QApplication::processEvents();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    // A window made smaller (or larger) after the run: still the end.
    for (const QSize size : {QSize(300, 150), QSize(500, 420)}) {
        pane.resize(size);
        QApplication::processEvents();
        EXPECT_EQ(bar->value(), bar->maximum()) << size.width() << "x" << size.height();
    }
    // Scrolled up to read: new lines and resizes leave the view alone.
    bar->setValue(10);
    feed.append("more");
    feed.flush();
    pane.resize(400, 300);
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), 10);
    // A new run follows again.
    feed.reset();
    for (int i = 0; i < 200; ++i) {
        feed.append(QStringLiteral("again %1").arg(i));
    }
    feed.flush();
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(LogStyle, ErrorsWarningsAndSuccessesAreFoundByTheirWords) {
    const struct {
        const char* line;
        LineKind kind;
    } cases[] = {
        {"[12:00:01] ERROR: Board state: the chip's state could not be read", LineKind::Error},
        {"[12:00:01] FATAL ERROR: unknown failure", LineKind::Error},
        {"[12:00:01] A fatal error occurred: This chip is ESP32, not ESP32-S3.", LineKind::Error},
        {"[12:00:01] NOT done: Burn the key into BLOCK_KEY0.", LineKind::Error},
        {"Failed: The port SIM is in use", LineKind::Error},
        {"[12:00:01] WARNING: DIS_PAD_JTAG was not burned: JTAG is NOT disabled.",
         LineKind::Warning},
        {"[12:00:01] Warning: ESP32-S3 has no chip ID. Reading MAC address instead.",
         LineKind::Warning},
        {"[12:00:01] CANCELLED: the operation was stopped before it finished.",
         LineKind::Warning},
        {"[12:00:01] SUCCESS: Flash encryption enabled!", LineKind::Success},
        {"[12:00:01] Check OK: Key file: key.bin (SHA-256 0123...)", LineKind::Success},
        {"[12:00:01] Hash of data verified.", LineKind::Success},
        {"[12:00:01] OK: The board boots: flash encryption is enabled", LineKind::Success},
        // Words inside a line do not make it one: a plain line stays plain.
        {"[12:00:01] Key Purposes: (4, 0, 0, 0, 0, 0, 0)", LineKind::Plain},
        {"[12:00:01] Writing 'error.bin' at 0x00010000...", LineKind::Plain},
        {"[12:00:01] Disable UART download mode (DIS_DOWNLOAD_MODE): no errors", LineKind::Plain},
        {"", LineKind::Plain},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line_kind(c.line), c.kind) << c.line;
    }
}

TEST(LogStyle, ThePaneShowsEachKindInItsColourAndKeepsTheText) {
    QTextEdit pane;
    LogFeed feed(&pane);
    const QStringList lines{"[12:00:01] plain", "[12:00:02] ERROR: broken <b>not bold</b>",
                            "[12:00:03] WARNING: careful", "[12:00:04] SUCCESS: done",
                            "[12:00:05] plain again"};
    for (const QString& line : lines) {
        feed.append(line);
    }
    feed.flush();
    EXPECT_EQ(testing::pane_lines(&pane), lines);  // text unchanged, no markup taken
    const auto colour = [&pane](int block) {
        return pane.document()->findBlockByNumber(block).begin().fragment().charFormat();
    };
    EXPECT_EQ(colour(1).foreground().color(), QColor(COLORS.error));
    EXPECT_EQ(colour(1).fontWeight(), QFont::Bold);
    EXPECT_EQ(colour(2).foreground().color(), QColor(COLORS.warning));
    EXPECT_EQ(colour(3).foreground().color(), QColor(COLORS.success));
    // A plain line after a coloured one takes none of its colour.
    EXPECT_NE(colour(4).foreground().color(), QColor(COLORS.success));
    EXPECT_NE(colour(4).foreground().color(), QColor(COLORS.error));
}

}  // namespace
}  // namespace skarvel
