// A tool that prints 100,000 lines must not freeze the window. This sends
// that many progress lines through the worker's signal path (Worker::log
// from another thread, queued to the GUI thread, the log feed folding them,
// the pane) and through the progress model to the bar, as a write does, and
// reports the total time and the longest stall of the GUI thread's event
// loop. With `plain`, ordinary lines instead (no folding, no progress): a
// tool that floods its output with text.
//
//   log_pane_throughput [lines] [plain]
//

#include <QApplication>
#include <QProgressBar>
#include <QElapsedTimer>
#include <QTextEdit>
#include <QTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "core/operations/progress.h"
#include "ui/log_feed.h"
#include "ui/run_progress.h"
#include "ui/theme.h"
#include "ui/worker.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
    const bool plain = argc > 2 && QByteArray(argv[2]) == "plain";

    QTextEdit pane;
    pane.setObjectName("log");
    pane.setReadOnly(true);
    pane.setStyleSheet(skarvel::build_stylesheet("Oxanium"));
    pane.resize(1100, 400);
    pane.show();
    skarvel::LogFeed feed(&pane);
    skarvel::Worker worker("benchmark", {});
    // As the window connects it.
    QObject::connect(&worker, &skarvel::Worker::log_signal, &feed, &skarvel::LogFeed::append,
                     Qt::DirectConnection);
    skarvel::RunProgress bar;
    bar.show();
    bar.start();
    QObject::connect(&worker, &skarvel::Worker::progress_signal, &bar,
                     &skarvel::RunProgress::show_progress);
    skarvel::Plan plan;
    skarvel::PlanStep write{skarvel::StepKind::WriteFlash, QStringLiteral("Write")};
    write.images << skarvel::FlashImage{0x10000, QString(), QStringLiteral("Application")};
    plan.steps << write;

    // The GUI thread's heartbeat: the longest gap between two ticks is the
    // longest time the window could not respond.
    QElapsedTimer clock;
    qint64 last_tick = 0;
    qint64 longest_stall = 0;
    QTimer heartbeat;
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest_stall = std::max(longest_stall, now - last_tick);
        last_tick = now;
    });

    clock.start();
    heartbeat.start();
    std::atomic<bool> produced{false};
    std::thread producer([&worker, &produced, &plan, lines, plain] {
        // As the engine does: each line through the model, news to the bar.
        skarvel::ProgressModel model(plan);
        model.step_started(0);
        for (int i = 0; i < lines; ++i) {
            const QString line =
                QString::fromLatin1(plain ? "Flood line at 0x%1 (%2 %)" : "Writing at 0x%1... (%2 %)")
                    .arg(0x10000 + i * 16, 8, 16, QLatin1Char('0'))
                    .arg(i % 100);
            if (model.feed(line)) {
                emit worker.progress_signal(model.snapshot());
            }
            worker.log(line);
        }
        produced = true;
    });
    // Done when every line has been logged and the pane shows the last one
    // (it keeps its newest lines only).
    const QString last_line = QStringLiteral("(%1 %)").arg((lines - 1) % 100);
    QTimer done_check;
    done_check.setInterval(5);
    QObject::connect(&done_check, &QTimer::timeout, [&] {
        if (produced && feed.idle() && pane.document()->lastBlock().text().endsWith(last_line)) {
            app.quit();
        }
    });
    done_check.start();
    app.exec();
    producer.join();
    const qint64 total = clock.elapsed();

    std::printf("lines in the pane:     %d of %d (%s)\n", pane.document()->blockCount(), lines,
                plain ? "plain lines" : "progress folded to one per image");
    std::printf("bar:                   %d %% (%s)\n", bar.bar()->value(), qPrintable(bar.text()));
    std::printf("total time:            %.2f s\n", total / 1000.0);
    std::printf("longest event-loop stall: %lld ms\n", static_cast<long long>(longest_stall));
    return 0;
}
