// A log pane under a flood: the pane keeps a bounded number of lines and
// says when it leaves some out, and Save Log still has every line.

#include <gtest/gtest.h>

#include <QFile>
#include <QTextDocument>
#include <QTextEdit>

#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"
#include "tests/support/window_test.h"
#include "ui/log_feed.h"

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

}  // namespace
}  // namespace skarvel
