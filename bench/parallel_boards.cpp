// Several boards at once against one: with SKARVEL_SIM_REALTIME=1 a
// simulated run waits as a serial link would (a second to connect, every
// byte at the baud rate), so a board's time is spent waiting, as on real
// hardware. The full process, a key per board, runs on one board, then on
// eight at once, side by side in one run; the goal is at most 1.5 times the
// one board's time. The command line's peak resident size (VmHWM) is
// sampled for each, for the memory an extra board costs.
//
//   parallel_boards [boards] [baud]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

#include "child_process.h"

namespace {

using bench::peak_kib;
using bench::simulator;

struct Measured {
    double seconds = 0;
    qint64 peak_kib = 0;
    int status = -1;
};

// The full process on `ports` at once, in a fresh ledger and key folder.
Measured full_process(const QProcessEnvironment& base, const QString& dir, const QStringList& ports,
                      const QString& baud, const QString& name) {
    QProcessEnvironment env = base;
    env.insert("SKARVEL_LEDGER", dir + "/" + name + ".sqlite");
    QDir().mkpath(dir + "/keys-" + name);
    QStringList args{"full", "--chip", "esp32c3", "--key-per-board", dir + "/keys-" + name,
                     "--build-dir", dir + "/build", "--baud", baud, "--yes", "--no-boot-watch"};
    for (const QString& port : ports) {
        args << "-p" << port;
    }
    QProcess cli;
    cli.setProcessEnvironment(env);
    cli.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    cli.start(QStringLiteral(SKARVEL_BENCH_CLI), args);
    cli.waitForStarted();
    Measured measured;
    while (!cli.waitForFinished(20)) {
        measured.peak_kib = std::max(measured.peak_kib, peak_kib(cli.processId()));
    }
    measured.seconds = clock.elapsed() / 1000.0;
    measured.status = cli.exitCode();
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int boards = argc > 1 ? std::atoi(argv[1]) : 8;
    const QString baud = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("460800");
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKARVEL_SIM_DIR", dir.path());
    env.insert("PYTHONPATH", QStringLiteral(SKARVEL_BENCH_DEVICESIM));
    env.insert("SKARVEL_PYTHON", QStringLiteral(SKARVEL_BENCH_PYTHON));
    env.insert("SKARVEL_SIM_REALTIME", "1");
    simulator(env, {"sample-firmware", "--chip", "esp32c3", "--output", dir.filePath("build")});
    QStringList many;
    for (int i = 0; i <= boards; ++i) {
        const QString port = QStringLiteral("SIM-P%1").arg(i);
        simulator(env, {"create", "--port", port, "--chip", "esp32c3"});
        if (i > 0) {
            many << port;
        }
    }
    const Measured one = full_process(env, dir.path(), {"SIM-P0"}, baud, "one");
    const Measured all = full_process(env, dir.path(), many, baud, "many");
    std::printf("full process, esp32c3, sample firmware, %s baud, real-time simulated link\n",
                qPrintable(baud));
    std::printf("one board:            %.1f s, peak %lld KiB (exit %d)\n", one.seconds,
                static_cast<long long>(one.peak_kib), one.status);
    std::printf("%d boards at once:     %.1f s, peak %lld KiB (exit %d)\n", boards, all.seconds,
                static_cast<long long>(all.peak_kib), all.status);
    std::printf("time ratio:           %.2f (goal: at most 1.5)\n", all.seconds / one.seconds);
    std::printf("memory per extra board: %lld KiB\n",
                static_cast<long long>((all.peak_kib - one.peak_kib) / std::max(1, boards - 1)));
    return one.status == 0 && all.status == 0 ? 0 : 1;
}
