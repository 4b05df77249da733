/*
 * Shows a run from its latest snapshot: start() clears it and starts the clock and tick,
 * show_progress() replaces it, and both it and the one-second tick redraw the line through
 * refresh().
 */
#include "ui/run_progress.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace skarvel {

RunProgress::RunProgress(QWidget* parent)
    : QWidget(parent), bar_(new QProgressBar), line_(new QLabel) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    bar_->setTextVisible(false);
    bar_->setRange(0, 0);
    line_->setObjectName(QStringLiteral("progressLine"));
    line_->setTextFormat(Qt::PlainText);
    // A long step title is cut on the right, never widens the window.
    line_->setMinimumWidth(1);
    line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(bar_);
    column->addWidget(line_);
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &RunProgress::refresh);
    hide();
}

void RunProgress::start() {
    // Must precede refresh(), or the last run's step would show beside the new run's time.
    shown_ = {};
    bar_->setRange(0, 0);
    clock_.start();
    tick_.start();
    refresh();
    show();
}

void RunProgress::show_progress(const ProgressSnapshot& progress) {
    // A negative percent means not measured: equal limits make Qt's bar a busy indicator.
    if (progress.percent < 0) {
        bar_->setRange(0, 0);
    } else {
        bar_->setRange(0, 100);
        bar_->setValue(progress.percent);
    }
    shown_ = progress;
    refresh();
}

void RunProgress::stop() {
    // Only the tick ends; text() still returns the last line drawn.
    tick_.stop();
    hide();
}

QString RunProgress::text() const {
    return line_->text();
}

void RunProgress::refresh() {
    // An unstarted QElapsedTimer has no defined elapsed(), so a snapshot before start() shows zero
    // time.
    line_->setText(progress_line(shown_, clock_.isValid() ? clock_.elapsed() : 0));
}

}  // namespace skarvel
