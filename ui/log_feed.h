#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

class QTextEdit;

namespace skarvel {

// Appends lines to a log pane in order, but in batches: what arrives within a
// few milliseconds goes into the pane at once, so that a tool printing many
// thousands of lines never freezes the window. Lines are plain text (a tool's
// "<address>" is never taken for markup), one paragraph each, and the pane
// follows the end unless the user scrolled up.
class LogFeed : public QObject {
    Q_OBJECT

  public:
    explicit LogFeed(QTextEdit* pane, QObject* parent = nullptr);

    void append(const QString& line);
    // Writes what is waiting into the pane now.
    void flush();

    QTextEdit* pane() const { return pane_; }

  private:
    QTextEdit* pane_;
    QStringList pending_;
    QTimer timer_;
};

}  // namespace skarvel
