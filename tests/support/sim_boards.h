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
#include <functional>

class QProcess;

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

    void create(const QString& port, const QString& chip, const QString& mac = {});
    // A fresh board in place of whatever is on the port.
    void replace(const QString& port, const QString& chip, const QString& mac = {});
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
    // The board's next run of a burn of `at` (an eFuse name, or "burn-key")
    // meets `mode` (see the simulator's README: die-after, split, ...).
    void burn_fault(const QString& port, const QString& at, const QString& mode);
    // "half-burned" or "block-only", with the key in `key_file`.
    void burn_state(const QString& port, const QString& state, const QString& key_file);
    // Waits until a tool run stops at a pause fault (calling `meanwhile`
    // between short waits, e.g. to keep an event loop turning); resume()
    // lets it go on.
    void wait_paused(const QString& port, const std::function<void()>& meanwhile = {});
    void resume(const QString& port);
    // Waits until no tool run holds the board.
    void wait_idle(const QString& port);
    // What each tool run saw around it (working folder, ESPTOOL_* variables,
    // configuration file), oldest first.
    QList<QJsonObject> environment();
    // The espefuse burns run against the board: each command's arguments
    // after "--do-not-confirm".
    QList<QStringList> burns(const QString& port);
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

// A simulated board whose port is a pseudo-terminal carrying its boot log
// (`devicesim serve-boot`): tools reach it by `port()` like any simulated
// board, and a serial reader that opens `port()` hears it boot after each
// restart. The serving process ends with this object.
class BootPort {
  public:
    // `crystal`: the board's crystal in MHz (an ESP32-C2 also comes with 26,
    // and prints its boot log at 74880 baud then).
    BootPort(SimBoards& boards, const QString& chip, int crystal = 40);
    // Serves the boards that exist (`serve-boot --existing`, as the demo
    // does), each under its own name; `port()` is the first one's terminal.
    struct Existing {};
    BootPort(SimBoards& boards, Existing);
    // The same, and each board created while it runs too, as the demo does.
    struct Following {};
    BootPort(SimBoards& boards, Following);
    ~BootPort();
    BootPort(const BootPort&) = delete;
    BootPort& operator=(const BootPort&) = delete;

    QString port() const { return port_; }

  private:
    BootPort(SimBoards& boards, const QStringList& args);
    QProcess* process_;
    QString port_;
};

}  // namespace skarvel::testing
