#include "ui/log_feed.h"

#include <QMutexLocker>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>

namespace skarvel {

namespace {

// Lines that arrive within this time are written together.
constexpr int BATCH_MS = 15;
// The most lines one drain writes before the event loop gets its turn.
constexpr qsizetype LINES_PER_DRAIN = 2000;

}  // namespace

LogFeed::LogFeed(QTextEdit* pane, QObject* parent) : QObject(parent), pane_(pane) {
    timer_.setSingleShot(true);
    timer_.setInterval(BATCH_MS);
    connect(&timer_, &QTimer::timeout, this, &LogFeed::drain);
}

void LogFeed::append(const QString& line) {
    QMutexLocker lock(&mutex_);
    pending_.append(line);
    if (!scheduled_) {
        scheduled_ = true;
        // Runs on the GUI thread, whichever thread appended.
        QMetaObject::invokeMethod(
            this, [this] { timer_.start(); }, Qt::QueuedConnection);
    }
}

bool LogFeed::idle() {
    QMutexLocker lock(&mutex_);
    return pending_.isEmpty();
}

void LogFeed::drain() {
    QStringList batch;
    bool more = false;
    {
        QMutexLocker lock(&mutex_);
        if (pending_.size() <= LINES_PER_DRAIN) {
            batch.swap(pending_);
            scheduled_ = false;
        } else {
            batch = pending_.mid(0, LINES_PER_DRAIN);
            pending_.remove(0, LINES_PER_DRAIN);
            more = true;
        }
    }
    write(batch);
    if (more) {
        timer_.start(0);
    } else {
        emit drained();
    }
}

void LogFeed::flush() {
    QStringList batch;
    {
        QMutexLocker lock(&mutex_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    timer_.stop();
    write(batch);
}

void LogFeed::write(const QStringList& lines) {
    if (lines.isEmpty()) {
        return;
    }
    QScrollBar* bar = pane_->verticalScrollBar();
    const bool at_end = bar->value() >= bar->maximum() - 4;
    QTextCursor cursor(pane_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    if (!pane_->document()->isEmpty()) {
        cursor.insertBlock();
    }
    // insertText turns each "\n" into a new paragraph; the text stays plain.
    cursor.insertText(lines.join(QLatin1Char('\n')));
    cursor.endEditBlock();
    if (at_end) {
        bar->setValue(bar->maximum());
    }
}

}  // namespace skarvel
