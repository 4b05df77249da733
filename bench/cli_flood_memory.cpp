// Peak memory of the command line while a tool floods it with output: a
// simulated board prints N lines on every connect (default 1,000,000), and
// pellmark_cli_v3 reads the chip (a captured run) and writes pre-encrypted
// copies (a streamed run) through it. The peak resident size of the command
// line process (VmHWM) is sampled until it ends.
//
//   cli_flood_memory [lines]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

#include "child_process.h"

using bench::peak_kib;
using bench::simulator;


int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKARVEL_SIM_DIR", dir.path());
    env.insert("PYTHONPATH", QStringLiteral(SKARVEL_BENCH_DEVICESIM));
    env.insert("SKARVEL_PYTHON", QStringLiteral(SKARVEL_BENCH_PYTHON));
    env.insert("SKARVEL_LOCK_DIR", dir.path());
    simulator(env, {"create", "--port", "SIM-FLOOD", "--chip", "esp32s3"});
    simulator(env, {"sample-firmware", "--output", dir.filePath("build")});
    // Copies to write: any bytes will do for the flood.
    for (const char* name : {"Sketch.ino.bootloader", "Sketch.ino.partitions", "boot_app0",
                             "Sketch.ino"}) {
        QFile::copy(dir.filePath(QStringLiteral("build/%1.bin").arg(name)),
                    dir.filePath(QStringLiteral("build/%1.enc.bin").arg(name)));
    }
    simulator(env, {"fault", "SIM-FLOOD", "flood", "--lines", QString::number(lines)});

    std::printf("flood of %ld lines per tool run\n", lines);
    for (const QStringList& args :
         {QStringList{"chip_info", "-p", "SIM-FLOOD", "--chip", "esp32s3"},
          QStringList{"flash", "-p", "SIM-FLOOD", "--chip", "esp32s3", "--build-dir",
                      dir.filePath("build")}}) {
        QProcess cli;
        cli.setProcessEnvironment(env);
        cli.setStandardOutputFile(QProcess::nullDevice());
        cli.setStandardErrorFile(QProcess::nullDevice());
        QElapsedTimer clock;
        clock.start();
        cli.start(QStringLiteral(SKARVEL_BENCH_CLI), args);
        cli.waitForStarted(-1);
        qint64 peak = 0;
        while (!cli.waitForFinished(20)) {
            peak = qMax(peak, peak_kib(cli.processId()));
        }
        std::printf("%-10s peak %6.1f MB, %5.1f s, exit %d\n", qPrintable(args.first()),
                    peak / 1024.0, clock.elapsed() / 1000.0, cli.exitCode());
    }
    return 0;
}
