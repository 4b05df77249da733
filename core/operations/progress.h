#pragma once

// How far a run has got, from what the tools print. esptool prints a line
// per block while it writes or reads flash ("Writing at 0x00010000 [==>  ]
// 12.5% 32768/262144 bytes..." in version 5, "Writing at 0x0005f000...
// (26 %)" and backspace-separated "1024 (0 %)" in version 4); the parser
// takes any of them, and newer wordings that keep "Writing at"/"Reading
// from", an address, and a percent or a done/total pair. The model turns
// those lines and the plan's steps into what the window's bar and the
// command line's progress line show.

#include <QList>
#include <QString>
#include <QStringView>
#include <functional>
#include <optional>

#include "core/operations/plan.h"

namespace skarvel {

struct ProgressLine {
    enum class Kind { Write, Read };
    Kind kind = Kind::Write;
    std::optional<quint64> address;  // where the block is; absent in 4.x read lines
    double percent = 0;              // 0 to 100
};

// The progress a tool line reports; absent for any other line. Carriage
// returns and backspaces inside the line separate updates: the last one
// that reads as progress counts. A percent above 100 counts as 100; a
// negative one, a total of zero or a number too long to be true is no
// progress.
std::optional<ProgressLine> parse_progress_line(QStringView line);

// The same for a window log line, which starts with "[HH:MM:SS] ".
bool is_progress_log_line(QStringView line);

// What the front ends show. `percent` is -1 where nothing can be measured
// (connecting, an eFuse burn, an erase): a moving bar then.
struct ProgressSnapshot {
    int stage = 0;   // 1-based; 0: the operation has no stages
    int stages = 0;
    QString activity;  // "Writing application (3 of 4)", or the step's title
    int percent = -1;
    qint64 left_ms = -1;  // the time left in this step; -1: not known yet

    // "Step 4 of 4 · Writing application (3 of 3) · 43 % · about 12 s left"
    QString text() const;
    bool operator==(const ProgressSnapshot&) const = default;
};

// "about 12 s left", "about 3 min left".
QString time_left_text(qint64 ms);

// The line a front end shows, with the time since the run started:
// "[0:42] Step 4 of 4 · Writing application (3 of 3) · 43 % · about 12 s left".
QString progress_line(const ProgressSnapshot& progress, qint64 elapsed_ms);

// Follows one run of a plan. The engine says which step starts and hands
// over every line it logs; a step that writes images reports each image's
// progress weighted by its size, never backwards and never past 100 %.
class ProgressModel {
  public:
    using Clock = std::function<qint64()>;  // milliseconds, steadily rising

    explicit ProgressModel(const Plan& plan, Clock now = {});

    // Both return true when what is shown changed.
    bool step_started(qsizetype index);
    bool feed(QStringView line);

    const ProgressSnapshot& snapshot() const { return shown_; }

  private:
    struct Unit {
        quint64 start = 0;
        quint64 end = 0;  // past the last byte
        qint64 weight = 1;
        double percent = 0;
        QString name;
    };

    qint64 now() const;
    int unit_for(const ProgressLine& line) const;
    bool update();

    const Plan& plan_;
    Clock now_;
    qint64 origin_ = 0;
    QList<Unit> units_;
    int current_ = -1;  // the unit the last progress line was for
    int worded_unit_ = -2;  // the unit `worded_` names (-1: the step itself)
    QString worded_;
    int stage_ = 0;
    QString step_title_;
    qint64 measured_since_ = -1;  // when the step's first progress line came
    ProgressLine::Kind kind_ = ProgressLine::Kind::Write;  // of the last line
    ProgressSnapshot shown_;
};

}  // namespace skarvel
