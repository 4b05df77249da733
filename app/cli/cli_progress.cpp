/*
 * Shares the terminal between the progress line and the log: progress lines of the tools are held
 * back, and the last one goes out before the next ordinary line or in finish().
 */
#include "app/cli/cli_progress.h"

namespace skarvel::cli {

TerminalProgress::TerminalProgress(bool out_tty, bool err_tty, Write out, Write err, int columns)
    : rewrite_(err_tty), shared_(out_tty && err_tty), out_(std::move(out)),
      err_(std::move(err)), columns_(columns) {
    clock_.start();
}

void TerminalProgress::clear_line() {
    if (drawn_) {
        err_(QByteArrayLiteral("\r\x1b[K"));
        drawn_ = false;
    }
}

void TerminalProgress::draw() {
    if (!rewrite_ || shown_.text().isEmpty()) {
        return;
    }
    QString line = progress_line(shown_, clock_.elapsed());
    // At 80 columns, a line of 80 or more characters becomes 78 plus the ellipsis, 79 in all, so
    // the last column stays free and the cursor never wraps.
    if (columns_ > 1 && line.size() >= columns_) {
        line = line.left(columns_ - 2) + QChar(0x2026);
    }
    err_("\r" + line.toUtf8() + "\x1b[K");
    drawn_ = true;
}

void TerminalProgress::log(const QString& line) {
    if (shared_ && is_progress_log_line(line)) {
        held_ = line;  // only the newest of an image's lines is kept for the log
        return;
    }
    if (shared_) {
        clear_line();
    }
    if (!held_.isEmpty()) {
        out_(held_.toUtf8() + '\n');
        held_.clear();
    }
    out_(line.toUtf8() + '\n');
    if (shared_) {
        draw();
    }
}

void TerminalProgress::show(const ProgressSnapshot& progress) {
    shown_ = progress;
    draw();
}

void TerminalProgress::finish() {
    clear_line();
    if (!held_.isEmpty()) {
        out_(held_.toUtf8() + '\n');
        held_.clear();
    }
    shown_ = {};
}

}  // namespace skarvel::cli
