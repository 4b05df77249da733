#include "ui/log_feed.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>

namespace skarvel {

namespace {

// Lines that arrive within this time are appended together.
constexpr int BATCH_MS = 15;

}  // namespace

LogFeed::LogFeed(QTextEdit* pane, QObject* parent) : QObject(parent), pane_(pane) {
    timer_.setSingleShot(true);
    timer_.setInterval(BATCH_MS);
    connect(&timer_, &QTimer::timeout, this, &LogFeed::flush);
}

void LogFeed::append(const QString& line) {
    pending_.append(line);
    if (!timer_.isActive()) {
        timer_.start();
    }
}

void LogFeed::flush() {
    timer_.stop();
    if (pending_.isEmpty()) {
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
    cursor.insertText(pending_.join(QLatin1Char('\n')));
    cursor.endEditBlock();
    pending_.clear();
    if (at_end) {
        bar->setValue(bar->maximum());
    }
}

}  // namespace skarvel
