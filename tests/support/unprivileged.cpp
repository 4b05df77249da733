/*
 * Runs the current test again as an ordinary user when the process is root, to whom file
 * permissions hardly apply. A true result tells the caller to go on with the test body; false
 * tells it to return, since the child has run the body or a skip or failure is recorded. In the
 * child the user is no longer root, so the same call returns true and nothing recurses.
 */
#include "tests/support/unprivileged.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace skarvel::testing {

bool continue_unprivileged() {
#ifndef Q_OS_UNIX
    return true;
#else
    if (geteuid() != 0) {
        return true;
    }
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) {
        // GTEST_SKIP contains a plain return, which does not compile in a function returning bool.
        GTEST_MESSAGE_("running as root and setpriv is not available to drop privileges",
                       ::testing::TestPartResult::kSkip);
        return false;
    }
    // The build tree may lie in a folder only root can enter: run a copy of
    // this test binary from a folder everybody can read.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/skarvel-unprivileged-XXXXXX"));
    const QString copy = dir.filePath(QStringLiteral("test"));
    const QFile::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                        QFile::ExeOther;
    // QTemporaryDir creates its folder for the owner only, so without wider permissions the new
    // user could not reach the copy.
    if (!dir.isValid() || !QFile::setPermissions(dir.path(), everyone) ||
        !QFile::copy(QCoreApplication::applicationFilePath(), copy) ||
        !QFile::setPermissions(copy, everyone)) {
        ADD_FAILURE() << "cannot prepare a copy of the test binary for an unprivileged run";
        return false;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Limits the child to this one test, for example --gtest_filter=Suite.Name/0 for a
    // parameterized one.
    const QString filter =
        QStringLiteral("--gtest_filter=%1.%2")
            .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()));
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setWorkingDirectory(dir.path());
    // nobody:nogroup
    child.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                          QStringLiteral("--clear-groups"), copy, filter});
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        ADD_FAILURE() << "the unprivileged run did not finish";
        return false;
    }
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << "unprivileged run:\n" << output.toStdString();
    // Exit code 0 is not enough, because GoogleTest also returns it when the test was skipped or
    // the filter matched nothing.
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << "unprivileged run:\n"
                                                                       << output.toStdString();
    return false;
#endif
}

}  // namespace skarvel::testing
