#pragma once

// One operation on several boards at once: a thread per port, each run with
// its own cancel request, log and progress, the engine synchronous within
// each. A board that fails, hangs or is cancelled neither stops nor slows
// the others; cancelling them all lets every burn in progress finish first.

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QString>
#include <functional>
#include <memory>

#include "core/cancel_token.h"
#include "core/operations/board_chip.h"
#include "core/operations/operation.h"

class QThread;

namespace skarvel {

// How one board's run ended.
struct BoardRun {
    QString port;
    OperationResult result;
    qint64 elapsed_ms = 0;
};

// What every board of a run shares besides the operation and its parameters.
struct BatchSetup {
    BoardLedger* ledger = nullptr;
    FrontEnd front_end = FrontEnd::CommandLine;
    // With `params.chip` AUTO_CHIP each board's chip is found out first,
    // and its images are taken from here where this is not empty
    // (settle_board_chip).
    FirmwareByChip firmware;
    bool dry_run = false;  // every board's checks and plan, nothing written
    BootListenFn listen_boot;  // each board's first boot on its own port
};

class BatchRun {
  public:
    struct Hooks {
        // Called on the board's own thread.
        std::function<void(const QString& port, const QString& line)> log;
        std::function<void(const QString& port, const ProgressSnapshot& progress)> progress;
        // A plan that asks first (a burn, an erase); absent: it runs.
        std::function<bool(const QString& port, const Plan& plan)> confirm;
        // Called on the board's thread once its run has ended.
        std::function<void(const BoardRun& run)> finished;
    };


    // `params.port` is replaced by each board's port.
    BatchRun(QString operation, OperationParams params, Hooks hooks, BatchSetup setup = {});
    ~BatchRun();  // cancels what still runs and waits for it
    BatchRun(const BatchRun&) = delete;
    BatchRun& operator=(const BatchRun&) = delete;

    // Starts the operation on `port` unless a run on it is going on already;
    // false then.
    bool start(const QString& port);
    // Asks every running board to stop (burns in progress finish first).
    void cancel_all();
    bool cancelled() const { return cancel_all_; }
    int running() const;
    // Waits until every board started has ended.
    void wait();
    // Every board's end, in the order the runs ended.
    QList<BoardRun> results() const;

  private:
    struct Board;
    void run(Board* board);

    const QString operation_;
    const OperationParams params_;
    const Hooks hooks_;
    const BatchSetup setup_;
    mutable QMutex mutex_;
    QList<std::shared_ptr<Board>> boards_;  // guarded by mutex_
    QList<BoardRun> results_;               // guarded by mutex_
    bool cancel_all_ = false;               // guarded by mutex_
};

}  // namespace skarvel
