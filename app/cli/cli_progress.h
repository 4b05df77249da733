#pragma once

// The command line's progress on a terminal: one line on standard error
// that rewrites itself ("[0:42] Step 4 of 4 · Writing application (3 of 3)
// · 43 % · about 12 s left"), and the log on standard output with the
// tools' block-by-block progress folded to one line per image. Where the
// output is not a terminal, nothing is rewritten: every line goes out as
// it comes.

#include <QElapsedTimer>
#include <QString>
#include <functional>

#include "core/operations/progress.h"

namespace skarvel::cli {

class TerminalProgress {
  public:
    using Write = std::function<void(const QByteArray& bytes)>;

    // `out_tty`/`err_tty`: whether standard output/error are terminals;
    // `columns`: the terminal's width (0: unknown), so that the line never
    // wraps (a wrapped line could not be rewritten).
    TerminalProgress(bool out_tty, bool err_tty, Write out, Write err, int columns = 0);

    // A log line for standard output.
    void log(const QString& line);
    void show(const ProgressSnapshot& progress);
    // The run has ended: the held line goes out, the progress line goes.
    void finish();
    // Takes the progress line away until the next update (before a question).
    void clear_line();

  private:
    void draw();

    bool rewrite_;  // standard error is a terminal: the progress line
    // Both are one terminal: the progress line steps aside for each log
    // line, and the log keeps one progress line per image.
    bool shared_;
    Write out_;
    Write err_;
    int columns_;
    QString held_;   // the newest progress line of the image being written
    ProgressSnapshot shown_;  // what the progress line says
    bool drawn_ = false;
    QElapsedTimer clock_;
};

}  // namespace skarvel::cli
