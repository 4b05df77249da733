#pragma once

// One board on the Production tab: its port, chip, MAC, the step it is at
// with its progress, and how it ended.

#include <QFrame>

#include "core/operations/progress.h"

class QLabel;
class QProgressBar;

namespace skarvel {

struct BoardRun;

class ProductionCard : public QFrame {
    Q_OBJECT

  public:
    enum class Status { Waiting, Running, Succeeded, Failed };

    explicit ProductionCard(const QString& port, QWidget* parent = nullptr);

    QString port() const { return port_; }
    Status status() const { return status_; }

    void start();
    // A line of the board's log: picks up its chip and MAC as the tools say them.
    void take_line(const QString& line);
    void show_progress(const ProgressSnapshot& progress);
    void finish(const BoardRun& run);

    // What the card shows, for tests and the accessible name.
    QString chip_text() const;
    QString mac_text() const;
    QString step_text() const;
    QString result_text() const;
    int percent() const;

  private:
    QString port_;
    Status status_ = Status::Waiting;
    QLabel* chip_;
    QLabel* mac_;
    QLabel* step_;
    QProgressBar* bar_;
    QLabel* result_;
};

}  // namespace skarvel
