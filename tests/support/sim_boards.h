#pragma once

// Simulated boards for a test: a private SKARVEL_SIM_DIR, and the
// simulator's control interface (`python3 -m devicesim ...`).
//
// While a SimBoards exists, this process's environment names its folder in
// SKARVEL_SIM_DIR and puts the simulator on PYTHONPATH, so device-tool
// commands built in the development launch form drive its boards.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_tree.h"

namespace skarvel::testing {

// The folder holding the simulator's Python packages.
QString devicesim_dir();

// The interpreter the tests use for the development launch form (Debian's,
// which has `cryptography`); also exported as SKARVEL_PYTHON by the test main.
QString test_python();

// A script for SimBoards::script: every tool run takes `seconds`, prints
// "Successful." and succeeds (a slow burn).
QJsonArray slow_success(double seconds);

class SimBoards {
  public:
    SimBoards();
    SimBoards(const SimBoards&) = delete;
    SimBoards& operator=(const SimBoards&) = delete;

    QString dir() const { return tree_.path(); }

    void create(const QString& port, const QString& chip);
    // Every tool run against the board so far: its exact argument list,
    // the tool's name first.
    QList<QStringList> history(const QString& port);
    // The same for tool runs that name no port (offline encryption).
    QList<QStringList> offline_history();
    // kind: none, hang, die-mid-write, garbage, flood, busy, or script with
    // `script` as its JSON list of steps.
    void fault(const QString& port, const QString& kind, const QByteArray& script = {});
    // Makes the board's next tool runs play back `steps` (see the
    // simulator's README), e.g. {{"stdout", "text\n"}}, {{"sleep", 1}}, {{"exit", 2}}.
    void script(const QString& port, const QJsonArray& steps);
    void set_efuse(const QString& port, const QString& name, int value, bool write_protect = false);
    QJsonObject show(const QString& port);
    QByteArray read_flash(const QString& port, quint32 address, quint32 size);
    // (would boot, one-line reason)
    std::pair<bool, QString> boots(const QString& port);

    struct Run {
        int exit_code = -1;
        QString out;
        QString err;
    };
    // Runs `python3 -m devicesim <args>`; a failure fails the test.
    Run control(const QStringList& args, bool expect_success = true);

  private:
    TempTree tree_;
    ScopedEnv sim_dir_;
    ScopedEnv python_path_;
};

}  // namespace skarvel::testing
