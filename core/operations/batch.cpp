#include "core/operations/batch.h"

#include <QThread>
#include <algorithm>

namespace skarvel {

struct BatchRun::Board {
    QString port;
    CancelToken cancel;
    std::unique_ptr<QThread> thread;
    bool done = false;  // guarded by the run's mutex
};

BatchRun::BatchRun(QString operation, OperationParams params, Hooks hooks, BatchSetup setup)
    : operation_(std::move(operation)),
      params_(std::move(params)),
      hooks_(std::move(hooks)),
      setup_(std::move(setup)) {}

// The threads use this object's hooks, setup and mutex, so it must outlive them; cancelling first
// shortens the wait.
BatchRun::~BatchRun() {
    cancel_all();
    wait();
}

bool BatchRun::start(const QString& port) {
    QMutexLocker lock(&mutex_);
    for (const auto& board : boards_) {
        // A port whose run has ended may be started again, and then has two boards in the list.
        if (board->port == port && !board->done) {
            return false;
        }
    }
    auto board = std::make_shared<Board>();
    board->port = port;
    // A board started after cancel_all still gets its thread and returns true, but begins with its
    // cancel already requested.
    if (cancel_all_) {
        board->cancel.request();
    }
    Board* raw = board.get();
    // A thread of its own for each board: a pool of the machine's cores
    // would leave the third board waiting while two others wait on their
    // serial lines.
    board->thread.reset(QThread::create([this, raw] { run(raw); }));
    boards_ << board;
    board->thread->start();
    return true;
}

void BatchRun::run(Board* board) {
    OperationParams params = params_;
    params.port = board->port;
    const QString port = board->port;
    OperationContext context(
        [this, port](const QString& line) {
            if (hooks_.log) {
                hooks_.log(port, line);
            }
        },
        &board->cancel);
    if (hooks_.confirm) {
        context.confirm = [this, port](const Plan& plan) { return hooks_.confirm(port, plan); };
    }
    if (hooks_.progress) {
        context.progress = [this, port](const ProgressSnapshot& progress) {
            hooks_.progress(port, progress);
        };
    }
    context.ledger = setup_.ledger;
    context.front_end = setup_.front_end;
    context.dry_run = setup_.dry_run;
    context.listen_boot = setup_.listen_boot;
    QElapsedTimer clock;
    clock.start();
    BoardRun ended{port, {}, 0};
    QString unsettled;
    if (params.chip == QLatin1String(AUTO_CHIP)) {
        EngineOptions options;
        options.log_fn = context.log;
        options.cancel = context.cancel;
        // The set the operation will run, asked for any chip: the board's
        // is not known yet.
        const QList<Tool> needed = operation_tools(operation_);
        const ToolChoice tools = choose_params_tools(needed, params, options);
        options.tools = tools.set;
        if (tools.set) {
            context.log(tools_line(*tools.set, tools.probe, needed));
            unsettled = settle_board_chip(params, setup_.firmware, options);
        } else {
            unsettled = tools.problem;
        }
    }
    if (unsettled.isEmpty()) {
        ended.result = run_operation(operation_, params, context);
    } else {
        context.log(QStringLiteral("Failed: %1").arg(unsettled));
        ended.result.message = unsettled;
    }
    ended.elapsed_ms = clock.elapsed();
    if (hooks_.finished) {
        hooks_.finished(ended);
    }
    QMutexLocker lock(&mutex_);
    results_ << ended;
    board->done = true;
}

void BatchRun::cancel_all() {
    QMutexLocker lock(&mutex_);
    cancel_all_ = true;
    for (const auto& board : boards_) {
        board->cancel.request();
    }
}

int BatchRun::running() const {
    QMutexLocker lock(&mutex_);
    return int(std::count_if(boards_.cbegin(), boards_.cend(),
                             [](const auto& board) { return !board->done; }));
}

// Waits without the lock, which each run needs in order to finish. If a third board starts while
// the first two are waited for, `waited` is 2 and the list has 3, so another round takes the third
// from index 2; the loop ends when the numbers agree.
void BatchRun::wait() {
    // Boards started meanwhile are waited for too.
    for (qsizetype waited = 0;;) {
        QList<std::shared_ptr<Board>> boards;
        {
            QMutexLocker lock(&mutex_);
            if (waited == boards_.size()) {
                return;
            }
            boards = boards_.mid(waited);
        }
        for (const auto& board : boards) {
            board->thread->wait();
        }
        waited += boards.size();
    }
}

QList<BoardRun> BatchRun::results() const {
    QMutexLocker lock(&mutex_);
    return results_;
}

}  // namespace skarvel
