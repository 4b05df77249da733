// Progress lines as esptool prints them, or anything at all: the parser
// must never crash and never report a percent outside 0..100; the model
// fed the same bytes never moves its bar backwards or past 100.

#include <cstdint>
#include <cstdlib>

#include "core/operations/progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto line = skarvel::parse_progress_line(text)) {
        if (!(line->percent >= 0.0 && line->percent <= 100.0)) {
            std::abort();
        }
    }
    skarvel::Plan plan;
    skarvel::PlanStep write{skarvel::StepKind::WriteFlash, QStringLiteral("Write")};
    write.images << skarvel::FlashImage{0x0, QString(), QStringLiteral("Bootloader")}
                 << skarvel::FlashImage{0x10000, QString(), QStringLiteral("Application")};
    plan.steps << write;
    qint64 now = 0;
    skarvel::ProgressModel model(plan, [&now] { return now += 100; });
    model.step_started(0);
    int last = -1;
    for (const QStringView line : QStringView(text).split(u'\n')) {
        model.feed(line);
        const int percent = model.snapshot().percent;
        if (percent > 100 || (percent >= 0 && percent < last)) {
            std::abort();
        }
        last = std::max(last, percent);
    }
    return 0;
}
