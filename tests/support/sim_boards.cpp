#include "tests/support/sim_boards.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace skarvel::testing {

QString devicesim_dir() {
    return QStringLiteral(SKARVEL_DEVICESIM_DIR);
}

QString test_python() {
    return QStringLiteral(SKARVEL_TEST_PYTHON);
}

// tree_ is declared before the two ScopedEnv members, so the folder exists when its path is
// exported, and the variables are restored before the folder is removed. Objects whose lifetimes
// overlap must end in reverse order to restore the right values.
SimBoards::SimBoards()
    : sim_dir_("SKARVEL_SIM_DIR", tree_.path()), python_path_("PYTHONPATH", devicesim_dir()) {}

// Failures are recorded without stopping the test, so callers still get a Run to work with. A run
// that does not finish fails the test even when expect_success is false, and its exit_code stays
// -1.
SimBoards::Run SimBoards::control(const QStringList& args, bool expect_success) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set explicitly, so the child uses this object's folder even if another SimBoards has changed
    // the process's environment since.
    env.insert("SKARVEL_SIM_DIR", tree_.path());
    env.insert("PYTHONPATH", devicesim_dir());
    process.setProcessEnvironment(env);
    process.start(test_python(), QStringList{"-m", "devicesim"} + args);
    Run run;
    if (!process.waitForFinished(60000)) {
        ADD_FAILURE() << "devicesim did not finish: " << args.join(' ').toStdString();
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exit_code = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    if (expect_success) {
        EXPECT_EQ(run.exit_code, 0)
            << "devicesim " << args.join(' ').toStdString() << ": " << run.err.toStdString();
    }
    return run;
}

void SimBoards::create(const QString& port, const QString& chip, const QString& mac) {
    QStringList args{"create", "--port", port, "--chip", chip};
    if (!mac.isEmpty()) {
        args << "--mac" << mac;
    }
    control(args);
}

void SimBoards::replace(const QString& port, const QString& chip, const QString& mac) {
    QStringList args{"create", "--port", port, "--chip", chip, "--replace"};
    if (!mac.isEmpty()) {
        args << "--mac" << mac;
    }
    control(args);
}

void SimBoards::burn_fault(const QString& port, const QString& at, const QString& mode) {
    control({"fault", port, "burn", "--at", at, "--mode", mode});
}

void SimBoards::burn_state(const QString& port, const QString& state, const QString& key_file) {
    control({"burn-state", port, state, "--key", key_file});
}

void SimBoards::wait_paused(const QString& port, const std::function<void()>& meanwhile) {
    if (!meanwhile) {
        control({"wait-paused", port, "--timeout", "60"});
        return;
    }
    for (int i = 0; i < 600; ++i) {
        // A nonzero exit only means "not yet" here, so it must not fail the test.
        if (control({"wait-paused", port, "--timeout", "0.05"}, false).exit_code == 0) {
            return;
        }
        meanwhile();
    }
    ADD_FAILURE() << "no tool run paused on " << port.toStdString();
}

void SimBoards::resume(const QString& port) {
    control({"resume", port});
}

void SimBoards::wait_idle(const QString& port) {
    control({"wait-idle", port, "--timeout", "60"});
}

QList<QJsonObject> SimBoards::environment() {
    QList<QJsonObject> records;
    for (const QString& line : control({"environment"}).out.split('\n', Qt::SkipEmptyParts)) {
        records << QJsonDocument::fromJson(line.toUtf8()).object();
    }
    return records;
}

QList<QStringList> SimBoards::burns(const QString& port) {
    QList<QStringList> burns;
    for (const QStringList& run : history(port)) {
        const qsizetype at = run.indexOf("--do-not-confirm");
        // In either version's spelling.
        if (run.value(0) == "espefuse" && at >= 0 &&
            (run.contains("burn-key") || run.contains("burn-efuse") || run.contains("burn_key") ||
             run.contains("burn_efuse"))) {
            burns << run.mid(at + 1);
        }
    }
    return burns;
}

namespace {

// Expects one JSON array of strings per line. A line that does not parse still adds an empty list,
// which is why burns() reads the tool name with value(0), which tolerates an empty list.
QList<QStringList> parse_history(const QString& text) {
    QList<QStringList> runs;
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        QStringList argv;
        for (const auto& value : QJsonDocument::fromJson(line.toUtf8()).array()) {
            argv << value.toString();
        }
        runs << argv;
    }
    return runs;
}

}  // namespace

QList<QStringList> SimBoards::offline_history() {
    return parse_history(control({"offline-history"}).out);
}

QList<QStringList> SimBoards::history(const QString& port) {
    return parse_history(control({"history", port}).out);
}

void SimBoards::fault(const QString& port, const QString& kind, const QByteArray& script) {
    QStringList args{"fault", port, kind};
    QString script_path;
    if (!script.isEmpty()) {
        // The file name comes from the content's hash, so a different script normally gets its own
        // file and leaves one handed to an earlier fault untouched.
        script_path = tree_.write(QStringLiteral("script-%1.json").arg(qHash(script)), script);
        args << "--script" << script_path;
    }
    control(args);
}

void SimBoards::script(const QString& port, const QJsonArray& steps) {
    // An empty list of steps becomes "[]", which is not an empty byte array, so fault() still
    // passes a script file.
    fault(port, "script", QJsonDocument(steps).toJson(QJsonDocument::Compact));
}

QJsonArray slow_success(double seconds) {
    return {QJsonObject{{"sleep", seconds}}, QJsonObject{{"stdout", "Successful.\n"}},
            QJsonObject{{"exit", 0}}};
}

void SimBoards::set_efuse(const QString& port, const QString& name, int value, bool write_protect) {
    QStringList args{"set-efuse", port, name, QString::number(value)};
    if (write_protect) {
        args << "--write-protect";
    }
    control(args);
}

QJsonObject SimBoards::show(const QString& port) {
    return QJsonDocument::fromJson(control({"show", port, "--json"}).out.toUtf8()).object();
}

QByteArray SimBoards::read_flash(const QString& port, quint32 address, quint32 size) {
    // The bytes travel through a file because control decodes standard output as UTF-8, which
    // would alter binary data. Address 65536 with size 16 gives flash-65536-16.bin.
    const QString out = tree_.path(QStringLiteral("flash-%1-%2.bin").arg(address).arg(size));
    control({"read-flash", port, "--address", QString::number(address), "--size",
             QString::number(size), "--output", out});
    QFile file(out);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

std::pair<bool, QString> SimBoards::boots(const QString& port) {
    // Exit codes 0 and 1 are both answers, yes and no, so control must not treat 1 as a failure.
    // Any other code, including -1 after a timeout, fails the test and is returned as false.
    const Run run = control({"boots", port}, false);
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.err.toStdString();
    return {run.exit_code == 0, run.out.trimmed()};
}

BootPort::BootPort(SimBoards& boards, const QString& chip, int crystal)
    : BootPort(boards, crystal == 40 ? QStringList{"--chip", chip}
                                     : QStringList{"--chip", chip, "--crystal",
                                                   QString::number(crystal)}) {}

BootPort::BootPort(SimBoards& boards, Existing) : BootPort(boards, QStringList{"--existing"}) {}

BootPort::BootPort(SimBoards& boards, Following)
    : BootPort(boards, QStringList{"--existing", "--follow"}) {}

BootPort::BootPort(SimBoards& boards, const QStringList& args) : process_(new QProcess) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKARVEL_SIM_DIR", boards.dir());
    env.insert("PYTHONPATH", devicesim_dir());
    process_->setProcessEnvironment(env);
    // Standard output stays readable for the port line, while errors go straight to the test's own
    // error stream.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(test_python(), QStringList{"-m", "devicesim", "serve-boot"} + args);
    // Its first line names the pseudo-terminal (after the board's name when
    // it serves existing boards), once the board is on it.
    while (!process_->canReadLine() && process_->waitForReadyRead(30000)) {
    }
    // Takes the text after the last tab, so "name\t/dev/pts/3" and a bare "/dev/pts/3" both give
    // /dev/pts/3. If no line came, the result is empty and the check below fails.
    port_ = QString::fromUtf8(process_->readLine()).trimmed().split('\t').last();
    EXPECT_TRUE(port_.startsWith("/dev/")) << "serve-boot gave no port";
}

BootPort::~BootPort() {
    // Asks the process to end first and kills it only after ten seconds. It is waited for before
    // the delete, since Qt warns when a QProcess is destroyed while still running.
    process_->terminate();
    if (!process_->waitForFinished(10000)) {
        process_->kill();
        process_->waitForFinished();
    }
    delete process_;
}

}  // namespace skarvel::testing
