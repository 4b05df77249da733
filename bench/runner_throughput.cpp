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

#include "core/process_runner.h"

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

template <typename Fn>
double lines_per_second(Fn fn, long lines, int rounds) {
    std::vector<double> rates;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer clock;
        clock.start();
        const long seen = fn(lines);
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (seen != lines) {
            std::fprintf(stderr, "saw %ld lines, expected %ld\n", seen, lines);
        }
        rates.push_back(seen / seconds);
    }
    return median(rates);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

    lines_per_second(bare_loop, lines, 1);  // warm-up
    const double bare = lines_per_second(bare_loop, lines, rounds);
    const double line = lines_per_second(line_loop, lines, rounds);
    const double runner = lines_per_second(through_runner, lines, rounds);
    std::printf("lines per run:             %ld (median of %d runs)\n", lines, rounds);
    std::printf("bare read loop:            %.0f lines/s\n", bare);
    std::printf("readLine loop (QString):   %.0f lines/s\n", line);
    std::printf("run_cmd streamed + sink:   %.0f lines/s\n", runner);
    std::printf("runner cost over bare:     %+.1f %%\n", (bare / runner - 1.0) * 100.0);
    return 0;
}
