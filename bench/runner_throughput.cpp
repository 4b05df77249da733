// Lines per second through the runner's streamed form with a log sink, next
// to the same child read by a bare read loop.
//
//   runner_throughput [lines] [rounds]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

#include "core/tools/process_runner.h"

namespace {

QString flood_program() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/line_flood");
}

// The baseline: read the child's output as it comes and count line feeds;
// none of the runner's work (decoding, line-end rules, filtering, time
// limits, cancel, the log sink).
long bare_loop(long lines) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(flood_program(), {QString::number(lines)});
    process.waitForStarted(-1);
    long seen = 0;
    for (;;) {
        if (process.bytesAvailable() == 0) {
            if (process.state() == QProcess::NotRunning) {
                break;
            }
            process.waitForReadyRead(50);
            continue;
        }
        const QByteArray chunk = process.readAll();
        seen += std::count(chunk.begin(), chunk.end(), '\n');
    }
    return seen;
}

// A second reference: the obvious line loop, one QString per line.
long line_loop(long lines) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(flood_program(), {QString::number(lines)});
    process.waitForStarted(-1);
    long seen = 0;
    const auto consume = [&seen](const QString& line) { seen += !line.isEmpty(); };
    for (;;) {
        while (process.canReadLine()) {
            consume(QString::fromUtf8(process.readLine()));
        }
        if (process.state() == QProcess::NotRunning && process.bytesAvailable() == 0) {
            break;
        }
        process.waitForReadyRead(50);
    }
    return seen;
}

long through_runner(long lines) {
    long seen = 0;
    skarvel::RunOptions options;
    options.stream = true;
    options.timeout = std::nullopt;
    options.log_fn = [&seen](const QString&) { ++seen; };
    skarvel::run_cmd({flood_program(), QString::number(lines)}, options);
    return seen;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double thread_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Sample {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds of this (the reading) thread
};

Sample measure(long (*fn)(long), long lines) {
    QElapsedTimer clock;
    const double cpu = thread_cpu_seconds();
    clock.start();
    const long seen = fn(lines);
    Sample sample{clock.nsecsElapsed() / 1e9, thread_cpu_seconds() - cpu};
    if (seen != lines) {
        std::fprintf(stderr, "saw %ld lines, expected %ld\n", seen, lines);
    }
    return sample;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;

    // The readers take turns, round after round, so that a change in the
    // machine's load meets all of them alike; the runner's cost is the
    // median of its ratio to the bare loop within each round.
    measure(bare_loop, lines);  // warm-up
    std::vector<double> bare_rate, line_rate, runner_rate, wall_cost, cpu_cost, cpu_per_line;
    for (int round = 0; round < rounds; ++round) {
        const Sample bare = measure(bare_loop, lines);
        const Sample line = measure(line_loop, lines);
        const Sample runner = measure(through_runner, lines);
        bare_rate.push_back(lines / bare.wall);
        line_rate.push_back(lines / line.wall);
        runner_rate.push_back(lines / runner.wall);
        wall_cost.push_back(runner.wall / bare.wall - 1.0);
        cpu_cost.push_back(runner.cpu / std::max(bare.cpu, 1e-6) - 1.0);
        cpu_per_line.push_back((runner.cpu - bare.cpu) / lines * 1e9);
    }
    std::printf("lines per run:             %ld (medians of %d interleaved rounds)\n", lines,
                rounds);
    std::printf("bare read loop:            %.0f lines/s\n", median(bare_rate));
    std::printf("readLine loop (QString):   %.0f lines/s\n", median(line_rate));
    std::printf("run_cmd streamed + sink:   %.0f lines/s\n", median(runner_rate));
    std::printf("runner cost over bare:     %+.1f %% wall time, %+.1f %% reader CPU time "
                "(%.0f ns more per line)\n",
                median(wall_cost) * 100.0, median(cpu_cost) * 100.0, median(cpu_per_line));
    return 0;
}
