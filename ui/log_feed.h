#pragma once

#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QTemporaryFile>
#include <QTimer>

class QTextEdit;

namespace skarvel {

// Appends lines to a log pane in order, but in batches, so that a tool
// printing many thousands of lines never freezes the window.
//
// append() may be called from any thread (the worker's log signal is
// connected directly): lines collect under a lock, and the first line after
// a pause schedules one drain on the GUI thread. A drain writes at most a
// few thousand lines and then gives the event loop its turn before the next.
// Lines stay plain text (a tool's "<address>" is never taken for markup), one
// paragraph each, and the pane follows the end unless the user scrolled up
// (also when the pane is resized).
//
// Memory stays bounded whatever a tool prints: the pane keeps its last
// MAX_PANE_LINES lines, and no more lines wait than one drain writes; when
// more came, a drain shows the newest and one line saying how many it left
// out. Every line also goes to a file of this feed's own as it is appended,
// which save_to() copies: the whole log can always be saved.
class LogFeed : public QObject {
    Q_OBJECT

  public:
    static constexpr int MAX_PANE_LINES = 10000;

    explicit LogFeed(QTextEdit* pane, QObject* parent = nullptr);

    void append(const QString& line);
    // GUI thread: writes everything waiting into the pane now.
    void flush();
    // GUI thread: whether lines are waiting.
    bool idle();
    // GUI thread: empties the pane and the saved log.
    void reset();
    // GUI thread: writes every line since the last reset to `path`.
    bool save_to(const QString& path, QString* error);

    QTextEdit* pane() const { return pane_; }

  signals:
    // Emitted on the GUI thread when a drain has written the last waiting line.
    void drained();

  private:
    void drain();
    QStringList take_pending();
    void write(const QStringList& lines);
    // The lines as the pane shows them; `replace_last`: the first takes the
    // place of the pane's last line.
    QStringList fold(const QStringList& lines, bool* replace_last);

    QTextEdit* pane_;
    QTemporaryFile full_log_;  // guarded by mutex_
    QTimer timer_;
    QMutex mutex_;
    QStringList pending_;     // guarded by mutex_
    qsizetype left_out_ = 0;  // guarded by mutex_: lines dropped from pending_
    bool scheduled_ = false;  // guarded by mutex_
    bool follow_ = true;      // GUI thread: the pane shows its end and keeps showing it
    bool last_progress_ = false;  // GUI thread: the pane's last line is a progress line
};

}  // namespace skarvel
