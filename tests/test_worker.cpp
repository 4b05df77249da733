// The operation worker: stamped lines, exactly one finish after them, and
// the ways a run can fail without anything escaping the thread.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "core/board/key_files.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"
#include "tests/support/unprivileged.h"
#include "tests/support/window_test.h"
#include "core/operations/operation.h"
#include "ui/worker.h"

namespace skarvel {
namespace {

// What one run emitted, in order of arrival. lines_before_finish starts true and can only drop to
// false, so it also holds for a run that logs nothing.
struct Finished {
    QStringList lines;
    QList<std::pair<bool, QString>> finishes;
    bool lines_before_finish = true;
};

Finished run_worker(const QString& operation, const OperationParams& params) {
    Finished out;
    Worker worker(operation, params);
    QObject::connect(&worker, &Worker::log_signal, [&out](const QString& line) {
        out.lines << line;
        if (!out.finishes.isEmpty()) {
            out.lines_before_finish = false;
        }
    });
    QObject::connect(&worker, &Worker::finished_signal, [&out](bool ok, const QString& message) {
        out.finishes.append({ok, message});
    });
    worker.start();
    // Waits for the finish and for the worker to end: worker and out are locals, and the lambdas
    // hold a reference to out, so neither may still be in use on return. EXPECT rather than
    // ASSERT, because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(
        testing::wait_until([&] { return !out.finishes.isEmpty() && worker.isFinished(); }));
    // Delivers what is still queued for this thread, so a second finish would be counted.
    QCoreApplication::processEvents();
    return out;
}

// Matches a stamp such as "[12:34:56] ", which is 11 characters long; that is why the tests read
// the text of a line with mid(11).
const QRegularExpression kStamped(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));

TEST(Worker, UnknownOperationFinishesOnceWithoutALine) {
    const Finished run = run_worker("erase", {});
    EXPECT_TRUE(run.lines.isEmpty());
    ASSERT_EQ(run.finishes.size(), 1);
    EXPECT_EQ(run.finishes.first(), std::make_pair(false, QString("Unknown operation: erase")));
}

TEST(Worker, EveryLineIsStampedAndTheFinishComesLast) {
    testing::TempTree tree;
    OperationParams params;
    params.key_file = tree.path("k.bin");
    const Finished run = run_worker("generate_key", params);
    ASSERT_EQ(run.finishes.size(), 1);
    EXPECT_EQ(
        run.finishes.first(),
        std::make_pair(true, "Key generated: " + QDir::toNativeSeparators(tree.path("k.bin"))));
    EXPECT_TRUE(run.lines_before_finish);
    // Fatal, since the checks below index the first lines.
    ASSERT_GE(run.lines.size(), 8);
    for (const QString& line : run.lines) {
        // Stamped, or blank between sections (never a bare time).
        EXPECT_TRUE(line.isEmpty() || kStamped.match(line).hasMatch()) << line.toStdString();
    }
    EXPECT_EQ(run.lines[0].mid(11), QString(60, '='));
    EXPECT_EQ(run.lines[1].mid(11), "GENERATING ENCRYPTION KEY");
}

TEST(Worker, EmptyKeyFieldGeneratesAtTheDefaultPath) {
    const Finished run = run_worker("generate_key", {});
    EXPECT_EQ(run.finishes.first(), std::make_pair(true, "Key generated: " + default_key_path()));
}

TEST(Worker, APermissionFailureEndsWithItsHint) {
    // Permission bits do not stop a superuser, so the test goes on only when this returns true.
    if (!testing::continue_unprivileged()) {
        return;
    }
    testing::TempTree tree;
    const QString locked = tree.mkdir("locked");
    // Without the write bit the folder can be entered and listed, but no file can be created in
    // it.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
    OperationParams params;
    params.key_file = tree.path("locked/k.bin");
    const Finished run = run_worker("generate_key", params);
    // Built from the bare file name, although the operation is given the full path.
    const QString hint = permission_hint(QStringLiteral("k.bin"));
    EXPECT_TRUE(hint.endsWith("Or use Browse and pick a file name."));
    ASSERT_EQ(run.finishes.size(), 1);
    EXPECT_EQ(run.finishes.first(), std::make_pair(false, hint));
    // The last two lines are read: the denial, then the hint that is also the finish message.
    ASSERT_GE(run.lines.size(), 2);
    EXPECT_TRUE(run.lines[run.lines.size() - 2].mid(11).startsWith("PERMISSION DENIED: "));
    EXPECT_EQ(run.lines.last().mid(11), hint);
}

TEST(Worker, AnyOtherFailureIsFatalAndReported) {
    // The default key folder cannot be made: "Documents" is a file.
    const QString documents = QDir::homePath() + "/Documents";
    QDir(documents).removeRecursively();
    QFile blocker(documents);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Finished run = run_worker("generate_key", {});
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // file blocking later tests.
    QFile::remove(documents);
    ASSERT_EQ(run.finishes.size(), 1);
    EXPECT_FALSE(run.finishes.first().first);
    EXPECT_TRUE(run.finishes.first().second.startsWith("Cannot create the key folder"))
        << run.finishes.first().second.toStdString();
    EXPECT_EQ(run.lines.last().mid(11), "FATAL ERROR: " + run.finishes.first().second);
}

}  // namespace
}  // namespace skarvel
