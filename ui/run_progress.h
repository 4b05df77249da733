#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include "core/operations/progress.h"

class QLabel;
class QProgressBar;

namespace skarvel {

// A running operation's progress above its log: a bar that fills where the
// tools report how far they are (a write, a read), and moves to and fro
// where nothing can be measured (connecting, an eFuse burn, an erase); under
// it one line with the time so far and the step ("[0:42] Step 4 of 4 ·
// Writing application (3 of 3) · 43 % · about 12 s left"). Hidden between
// runs.
class RunProgress : public QWidget {
    Q_OBJECT

  public:
    explicit RunProgress(QWidget* parent = nullptr);

    void start();
    void show_progress(const ProgressSnapshot& progress);
    void stop();

    QProgressBar* bar() const { return bar_; }
    QString text() const;

  private:
    void refresh();

    QProgressBar* bar_;
    QLabel* line_;
    ProgressSnapshot shown_;
    QElapsedTimer clock_;
    QTimer tick_;  // the time so far moves on while nothing else does
};

}  // namespace skarvel
