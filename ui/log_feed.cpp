#include "ui/log_feed.h"

#include <QColor>
#include <QDir>
#include <QFont>
#include <QTextCharFormat>
#include <QMutexLocker>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include "core/operations/progress.h"
#include "ui/log_style.h"
#include "ui/theme.h"

namespace skarvel {

namespace {

// Lines that arrive within this time are written together.
constexpr int BATCH_MS = 15;
// The most lines one drain writes before the event loop gets its turn.
constexpr qsizetype LINES_PER_DRAIN = 1000;

}  // namespace

LogFeed::LogFeed(QTextEdit* pane, QObject* parent)
    : QObject(parent),
      pane_(pane),
      full_log_(QDir(QDir::tempPath()).filePath(QStringLiteral("skarvel-log-XXXXXX.txt"))) {
    pane_->document()->setMaximumBlockCount(MAX_PANE_LINES);
    full_log_.open();  // owner-only; without it, Save Log says so
    // The pane follows the end while it is at the end, also when it grows or
    // shrinks (a resized window, a splitter moved); scrolled up, it stays.
    QScrollBar* bar = pane_->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this,
            [this, bar](int value) { follow_ = value >= bar->maximum() - 4; });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (follow_) {
            bar->setValue(maximum);
        }
    });
    timer_.setSingleShot(true);
    timer_.setInterval(BATCH_MS);
    connect(&timer_, &QTimer::timeout, this, &LogFeed::drain);
}

void LogFeed::append(const QString& line) {
    QMutexLocker lock(&mutex_);
    if (full_log_.isOpen()) {
        full_log_.write(line.toUtf8().append('\n'));
    }
    pending_.append(line);
    // More waiting than one drain shows: the oldest go (they are in the
    // saved log), so that a flood costs no more memory than that.
    if (pending_.size() >= 2 * LINES_PER_DRAIN) {
        left_out_ += pending_.size() - LINES_PER_DRAIN;
        pending_.remove(0, pending_.size() - LINES_PER_DRAIN);
    }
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
    write(take_pending());
    emit drained();
}

QStringList LogFeed::take_pending() {
    QStringList batch;
    QMutexLocker lock(&mutex_);
    batch.swap(pending_);
    scheduled_ = false;
    if (batch.size() > LINES_PER_DRAIN) {
        left_out_ += batch.size() - LINES_PER_DRAIN;
        batch.remove(0, batch.size() - LINES_PER_DRAIN);
    }
    if (left_out_ > 0) {
        batch.prepend(QStringLiteral("[... %1 lines not shown here: Save Log keeps every line]")
                          .arg(left_out_));
        left_out_ = 0;
    }
    return batch;
}

void LogFeed::reset() {
    flush();
    pane_->clear();
    last_progress_ = false;
    follow_ = true;  // a new run's log is followed from its first line
    QMutexLocker lock(&mutex_);
    if (full_log_.isOpen()) {
        full_log_.resize(0);
        full_log_.seek(0);
    }
}

bool LogFeed::save_to(const QString& path, QString* error) {
    flush();
    QMutexLocker lock(&mutex_);
    if (!full_log_.isOpen() || !full_log_.flush()) {
        *error = QStringLiteral("the log could not be kept: %1").arg(full_log_.errorString());
        return false;
    }
    QFile source(full_log_.fileName());
    QSaveFile target(path);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly)) {
        *error = source.isOpen() ? target.errorString() : source.errorString();
        return false;
    }
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(1 << 20);
        if (target.write(chunk) != chunk.size()) {
            *error = target.errorString();
            return false;
        }
    }
    if (!target.commit()) {
        *error = target.errorString();
        return false;
    }
    return true;
}

void LogFeed::flush() {
    timer_.stop();
    write(take_pending());
}

QStringList LogFeed::fold(const QStringList& lines, bool* replace_last) {
    QStringList shown;
    shown.reserve(lines.size());
    *replace_last = false;
    for (const QString& line : lines) {
        const bool progress = is_progress_log_line(line);
        if (progress && last_progress_) {
            if (shown.isEmpty()) {
                *replace_last = true;
                shown.append(line);
            } else {
                shown.last() = line;
            }
        } else {
            shown.append(line);
        }
        last_progress_ = progress;
    }
    return shown;
}

void LogFeed::write(const QStringList& given) {
    if (given.isEmpty()) {
        return;
    }
    // The tools' progress lines (one per block written) show as one line
    // per image, rewritten in place; the saved log keeps every one.
    bool replace_last = false;
    const QStringList lines = fold(given, &replace_last);
    QScrollBar* bar = pane_->verticalScrollBar();
    const bool at_end = follow_;
    QTextCursor cursor(pane_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    if (replace_last) {
        cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    } else if (!pane_->document()->isEmpty()) {
        cursor.insertBlock();
    }
    // Plain text, one paragraph per line; errors, warnings and successes in
    // their colours (the words that make them so are in the text itself).
    QTextCharFormat plain;
    bool first = true;
    for (const QString& line : lines) {
        if (!first) {
            cursor.insertBlock();
        }
        first = false;
        QTextCharFormat format = plain;
        switch (line_kind(line)) {
            case LineKind::Error:
                format.setForeground(QColor(QLatin1String(COLORS.error)));
                format.setFontWeight(QFont::Bold);
                break;
            case LineKind::Warning:
                format.setForeground(QColor(QLatin1String(COLORS.warning)));
                break;
            case LineKind::Success:
                format.setForeground(QColor(QLatin1String(COLORS.success)));
                break;
            case LineKind::Plain:
                break;
        }
        cursor.insertText(line, format);
    }
    cursor.endEditBlock();
    if (at_end) {
        bar->setValue(bar->maximum());
    }
}

}  // namespace skarvel
