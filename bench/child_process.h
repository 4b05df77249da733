#pragma once

// What the benchmarks that run Skarvel's command line share: the peak
// resident size of a child process, and the simulator's control commands.

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace bench {

// The child's peak resident size (VmHWM) so far, in KiB; -1 when unknown.
inline qint64 peak_kib(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

// Runs `python3 -m devicesim <args>`; its exit status.
inline int simulator(const QProcessEnvironment& env, const QStringList& args) {
    QProcess sim;
    sim.setProcessEnvironment(env);
    sim.start(QStringLiteral(SKARVEL_BENCH_PYTHON), QStringList{"-m", "devicesim"} + args);
    sim.waitForFinished(-1);
    return sim.exitCode();
}

}  // namespace bench
