// The progress of a run, from the tools' lines: the parser against real
// lines of both esptool generations and hostile ones, the model that turns
// them into a bar and a line, and the command line's terminal line.

#include <gtest/gtest.h>

#include <QFile>

#include "app/cli/cli_progress.h"
#include "core/operations/progress.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"

namespace skarvel {
namespace {

struct ParseCase {
    const char* name;
    const char* line;
    bool progress;
    double percent = 0;
    ProgressLine::Kind kind = ProgressLine::Kind::Write;
    std::optional<quint64> address = std::nullopt;
};

TEST(ProgressParse, ReadsRealLinesOfBothVersionsAndRefusesHostileOnes) {
    using K = ProgressLine::Kind;
    const ParseCase cases[] = {
        // esptool 5, piped: a carriage return before each block's line.
        {"v5 write", "\rWriting at 0x00018000 [==>                           ]  12.5% "
                     "32768/262144 bytes... ", true, 12.5, K::Write, 0x18000},
        {"v5 write done", "Writing at 0x0003c000 [==============================] 100.0% "
                          "196608/196608 bytes...", true, 100, K::Write, 0x3c000},
        {"v5 read", "\rReading from 0x00001000 [====>   ]  25.0% 1024/4096 bytes... ", true, 25,
         K::Read, 0x1000},
        // esptool 4.
        {"v4 write", "Writing at 0x0005f000... (26 %)", true, 26, K::Write, 0x5f000},
        {"v4 read", "1024 (0 %)", true, 0, K::Read},
        {"v4 read backspaced", "1024 (0 %)\b\b\b\b\b\b\b\b\b\b2048 (50 %)\b\b\b\b\b\b\b\b\b\b\b",
         true, 50, K::Read},
        // Newer wordings: the address and a done/total pair only, or a percent.
        {"done/total only", "Writing at 0x10000 (8192/16384 bytes)", true, 50, K::Write, 0x10000},
        {"several updates in one line", "Writing at 0x1000 10%\rWriting at 0x2000 20%", true, 20,
         K::Write, 0x2000},
        {"percent past 100 counts as 100", "Writing at 0x1000 [===] 250.0% 1/1 bytes", true, 100,
         K::Write, 0x1000},
        // Not progress.
        {"image header", "Writing '/tmp/app.bin' at 0x00010000...", false},
        {"summary", "Wrote 327680 bytes (123456 compressed) at 0x00010000 in 3.2 seconds "
                    "(812.4 kbit/s).", false},
        {"hash", "Hash of data verified.", false},
        {"read summary", "Read 4096 bytes from 0x00001000 in 0.4 seconds (82.1 kbit/s) to "
                         "'out.bin'.", false},
        {"no address", "Writing at ... 50%", false},
        {"no number", "Writing at 0x1000 [====]", false},
        {"negative", "Writing at 0x1000 -5%", false},
        {"total zero", "Writing at 0x1000 0/0 bytes", false},
        {"two points", "Writing at 0x1000 1.2.3%", false},
        {"address too long", "Writing at 0x123456789abcdef012 50%", false},
        {"percent too long", "Writing at 0x1000 12345678901234567890%", false},
        {"count alone", "1024", false},
        {"count with words", "1024 (0 %) left over", false},
        {"backspaces only", "\b\b\b\b", false},
        {"carriage returns only", "\r\r", false},
        {"empty", "", false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_progress_line(QString::fromUtf8(c.line));
        ASSERT_EQ(parsed.has_value(), c.progress);
        if (!parsed) {
            continue;
        }
        EXPECT_DOUBLE_EQ(parsed->percent, c.percent);
        EXPECT_EQ(parsed->kind, c.kind);
        EXPECT_EQ(parsed->address, c.address);
    }
}

TEST(ProgressParse, TakesAWindowLogLineWithItsTime) {
    EXPECT_TRUE(is_progress_log_line(u"[12:34:56] Writing at 0x00010000... (5 %)"));
    EXPECT_FALSE(is_progress_log_line(u"[12:34:56] Hash of data verified."));
    EXPECT_FALSE(is_progress_log_line(u"[12:34:5"));
}

TEST(ProgressText, SaysTheTimeLeftInWholeSecondsOrMinutes) {
    EXPECT_EQ(time_left_text(0), "about 1 s left");
    EXPECT_EQ(time_left_text(11200), "about 12 s left");
    EXPECT_EQ(time_left_text(59000), "about 59 s left");
    EXPECT_EQ(time_left_text(150000), "about 3 min left");
    ProgressSnapshot shown{4, 4, QStringLiteral("Writing application (3 of 3)"), 43, 12000};
    EXPECT_EQ(shown.text(),
              QStringLiteral("Step 4 of 4 \u00b7 Writing application (3 of 3) \u00b7 43 % "
                             "\u00b7 about 12 s left"));
    EXPECT_EQ(progress_line(shown, 62000).left(7), QStringLiteral("[1:02] "));
}

// A plan of three steps: a burn, a write of three images (4, 8 and 20 KiB),
// a restart; the model's clock is the test's.
class ProgressModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PlanStep burn{StepKind::BurnCounter, QStringLiteral("Switch flash encryption on")};
        PlanStep write{StepKind::WriteFlash, QStringLiteral("Write 3 image(s)")};
        const struct {
            quint32 address;
            const char* label;
            int size;
        } images[] = {{0x0, "Bootloader", 4096}, {0x8000, "Partition", 8192},
                      {0x10000, "Application", 20480}};
        for (const auto& image : images) {
            const QString path = tree_.write(QStringLiteral("%1.bin").arg(image.address),
                                            QByteArray(image.size, '\x5a'));
            write.images << FlashImage{image.address, path, QString::fromLatin1(image.label)};
        }
        plan_.steps << burn << write
                    << PlanStep{StepKind::Restart, QStringLiteral("Restart the board")};
    }

    ProgressModel model() {
        return ProgressModel(plan_, [this] { return now_; });
    }
    static QString at(quint32 address, double percent) {
        return QStringLiteral("Writing at 0x%1 [===] %2% 1/2 bytes...")
            .arg(address, 8, 16, QLatin1Char('0'))
            .arg(percent, 5, 'f', 1);
    }

    testing::TempTree tree_;
    Plan plan_;
    qint64 now_ = 0;
};

TEST_F(ProgressModelTest, WeighsEachImageBySizeAndNeverGoesBack) {
    ProgressModel progress = model();
    EXPECT_FALSE(progress.feed(at(0x0, 50)));  // no step has started: not the run's
    ASSERT_TRUE(progress.step_started(0));
    EXPECT_EQ(progress.snapshot().percent, -1);  // a burn: nothing to measure
    EXPECT_EQ(progress.snapshot().text(), "Step 1 of 3 \u00b7 Switch flash encryption on");

    ASSERT_TRUE(progress.step_started(1));
    EXPECT_EQ(progress.snapshot().percent, -1);  // connecting
    ASSERT_TRUE(progress.feed(at(0x0, 100)));
    EXPECT_EQ(progress.snapshot().percent, 12);  // 4 of 32 KiB
    EXPECT_EQ(progress.snapshot().activity, "Writing bootloader (1 of 3)");
    EXPECT_FALSE(progress.feed(at(0x0, 100)));      // the same line again: no news
    EXPECT_FALSE(progress.feed(at(0x0, 40)));       // backwards: ignored
    EXPECT_FALSE(progress.feed(u"Wrote 4096 bytes"));  // not progress
    // The application begins: the table before it was written in full.
    ASSERT_TRUE(progress.feed(at(0x10000 + 0x2000, 50)));
    EXPECT_EQ(progress.snapshot().percent, 68);  // (4 + 8 + 10) of 32 KiB
    EXPECT_EQ(progress.snapshot().activity, "Writing application (3 of 3)");
    ASSERT_TRUE(progress.feed(at(0x10000, 400)));  // past 100 %: the end, no further
    EXPECT_EQ(progress.snapshot().percent, 100);
    EXPECT_FALSE(progress.feed(at(0x8000, 10)));  // an earlier image cannot go back
    EXPECT_EQ(progress.snapshot().percent, 100);

    ASSERT_TRUE(progress.step_started(2));
    EXPECT_EQ(progress.snapshot().percent, -1);
    EXPECT_EQ(progress.snapshot().text(), "Step 3 of 3 \u00b7 Restart the board");
}

TEST_F(ProgressModelTest, EstimatesTheTimeLeftOnlyOnceThereIsEnoughToGoOn) {
    ProgressModel progress = model();
    progress.step_started(1);
    now_ = 1000;
    progress.feed(at(0x0, 10));
    now_ = 1400;
    progress.feed(at(0x0, 100));
    EXPECT_EQ(progress.snapshot().left_ms, -1);  // 0.4 s in: too soon
    now_ = 5000;
    ASSERT_TRUE(progress.feed(at(0x8000, 100)));
    EXPECT_EQ(progress.snapshot().percent, 37);
    // 4 s since the first line for 37.5 % of the bytes: 6.7 s more.
    EXPECT_EQ(progress.snapshot().left_ms, 7000);
    EXPECT_EQ(time_left_text(progress.snapshot().left_ms), "about 7 s left");
    ASSERT_TRUE(progress.feed(at(0x10000, 100)));
    EXPECT_EQ(progress.snapshot().left_ms, -1);  // done: nothing left to estimate
}

TEST_F(ProgressModelTest, NumbersTheStagesOfAStagedPlan) {
    plan_.stages = 4;
    plan_.steps[0].stage = 2;
    plan_.steps[1].stage = 4;
    ProgressModel progress = model();
    progress.step_started(0);
    EXPECT_EQ(progress.snapshot().stage, 2);
    EXPECT_EQ(progress.snapshot().stages, 4);
    progress.step_started(1);
    progress.feed(at(0x10000, 43));
    // (4 + 8 + 43 % of 20) of 32 KiB.
    EXPECT_EQ(progress.snapshot().text(),
              QStringLiteral("Step 4 of 4 \u00b7 Writing application (3 of 3) \u00b7 64 %"));
    progress.step_started(2);  // no stage of its own: still the fourth
    EXPECT_EQ(progress.snapshot().stage, 4);
}

TEST(ProgressModelAlone, AStepWithoutImagesFollowsItsLinesAlone) {
    Plan plan;
    plan.steps << PlanStep{StepKind::VerifyFlash, QStringLiteral("Read back")};
    ProgressModel progress(plan);
    progress.step_started(0);
    EXPECT_TRUE(progress.feed(u"Reading from 0x00001000 [=>  ]  25.0% 1024/4096 bytes..."));
    EXPECT_EQ(progress.snapshot().percent, 25);
    EXPECT_EQ(progress.snapshot().activity, "Read back");
    EXPECT_TRUE(progress.feed(u"3072 (75 %)"));
    EXPECT_EQ(progress.snapshot().percent, 75);
    // A read of images is said as reading.
    plan.steps[0].images << FlashImage{0x1000, QString(), QStringLiteral("Bootloader")};
    ProgressModel images(plan);
    images.step_started(0);
    images.feed(u"Reading from 0x00001000 [=>  ]  25.0% 1024/4096 bytes...");
    EXPECT_EQ(images.snapshot().activity, "Reading bootloader (1 of 1)");
    EXPECT_EQ(progress.snapshot().stages, 0);  // one step: no "Step 1 of 1"
}

// The command line on a terminal: the log keeps the last progress line of
// each image, and the progress line steps aside for every log line.
TEST(TerminalProgress, FoldsTheLogAndRewritesOneLine) {
    QByteArray out;
    QByteArray err;
    cli::TerminalProgress live(
        true, true, [&out](const QByteArray& b) { out += b; },
        [&err](const QByteArray& b) { err += b; });
    live.show(ProgressSnapshot{0, 0, QStringLiteral("Writing bootloader (1 of 2)"), 10, -1});
    live.log(QStringLiteral("[10:00:00] Writing at 0x00000000... (10 %)"));
    live.log(QStringLiteral("[10:00:00] Writing at 0x00001000... (100 %)"));
    live.log(QStringLiteral("[10:00:01] Wrote 8192 bytes"));
    live.finish();
    EXPECT_EQ(out, "[10:00:00] Writing at 0x00001000... (100 %)\n[10:00:01] Wrote 8192 bytes\n");
    EXPECT_TRUE(err.startsWith("\r[0:00] Writing bootloader (1 of 2) \xc2\xb7 10 %\x1b[K"));
    EXPECT_TRUE(err.endsWith("\r\x1b[K"));  // the line is gone at the end

    // Not a terminal: every line as it comes, nothing rewritten.
    QByteArray piped;
    QByteArray piped_err;
    cli::TerminalProgress plain(
        false, false, [&piped](const QByteArray& b) { piped += b; },
        [&piped_err](const QByteArray& b) { piped_err += b; });
    plain.show(ProgressSnapshot{0, 0, QStringLiteral("Writing"), 10, -1});
    plain.log(QStringLiteral("[10:00:00] Writing at 0x00000000... (10 %)"));
    plain.log(QStringLiteral("[10:00:00] Writing at 0x00001000... (100 %)"));
    plain.finish();
    EXPECT_EQ(piped.count('\n'), 2);
    EXPECT_TRUE(piped_err.isEmpty());
}

}  // namespace
}  // namespace skarvel
