// How fast the tools' progress lines are read: 1,000,000 lines of both
// esptool generations through the parser, and the same through the model
// that follows a write (the work done per line a tool prints). The goal
// is under 0.5 s for the parser.
//
//   progress_parse [lines]

#include <QElapsedTimer>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "core/operations/progress.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000000;
    QStringList lines;
    lines.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int percent = i % 100;
        switch (i % 4) {
            case 0:
            case 1:
                lines << QStringLiteral("\rWriting at 0x%1 [%2>%3] %4% %5/262144 bytes... ")
                             .arg(0x10000 + (i % 64) * 0x1000, 8, 16, QLatin1Char('0'))
                             .arg(QString(percent * 30 / 100, QLatin1Char('=')))
                             .arg(QString(29 - percent * 30 / 100, QLatin1Char(' ')))
                             .arg(double(percent), 5, 'f', 1)
                             .arg(percent * 2621);
                break;
            case 2:
                lines << QStringLiteral("Writing at 0x%1... (%2 %)")
                             .arg(0x10000 + (i % 64) * 0x1000, 8, 16, QLatin1Char('0'))
                             .arg(percent);
                break;
            default:
                lines << QStringLiteral("Hash of data verified.");  // not progress
        }
    }

    QElapsedTimer clock;
    clock.start();
    int found = 0;
    for (const QString& line : lines) {
        found += skarvel::parse_progress_line(line).has_value() ? 1 : 0;
    }
    const qint64 parse_ms = clock.elapsed();

    skarvel::Plan plan;
    skarvel::PlanStep write{skarvel::StepKind::WriteFlash, QStringLiteral("Write")};
    write.images << skarvel::FlashImage{0x10000, QString(), QStringLiteral("Application")};
    plan.steps << write;
    skarvel::ProgressModel model(plan);
    model.step_started(0);
    clock.restart();
    int changes = 0;
    for (const QString& line : lines) {
        changes += model.feed(line) ? 1 : 0;
    }
    const qint64 model_ms = clock.elapsed();

    std::printf("progress lines:        %d (%d read as progress)\n", count, found);
    std::printf("parser:                %.3f s (%.0f ns per line; goal under 0.5 s)\n",
                parse_ms / 1000.0, parse_ms * 1e6 / count);
    std::printf("model:                 %.3f s (%d changes shown)\n", model_ms / 1000.0, changes);
    return 0;
}
