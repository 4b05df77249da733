#include "tests/support/cli_process.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace skarvel::testing {

int run_cli(const QString& program, const TempTree& tree, const QStringList& args, QString* out) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKARVEL_LEDGER", tree.path("ledger.sqlite"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(tree.path());
    process.start(program, args);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(120000));
    *out = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    return process.exitCode();
}

}  // namespace skarvel::testing
