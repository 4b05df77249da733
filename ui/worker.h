#pragma once

#include <QPointer>
#include <QString>
#include <QThread>
#include <functional>

#include "core/cancel_token.h"
#include "core/operations/operation.h"
#include "core/operations/operation_params.h"
#include "core/operations/plan.h"

namespace skarvel {

// Runs one named operation on its own thread. Every log line is stamped
// with the time and sent as log_signal; the run ends with exactly one
// finished_signal(success, message). Nothing escapes run().
class Worker : public QThread {
    Q_OBJECT

  public:
    Worker(const QString& operation, const OperationParams& params, QObject* parent = nullptr);
    ~Worker() override;

    const QString operation;
    const OperationParams params;
    // The device ledger the run records in (set before start; may be null).
    BoardLedger* ledger = nullptr;
    // Only the checks and the plan (set before start): nothing is written.
    bool dry_run = false;

    // Emits log_signal with "[HH:MM:SS] {message}". Any thread may call it.
    void log(const QString& message);

    // Asks the operation to stop: the running tool is killed and no further
    // step starts, but an eFuse burn in progress always finishes first.
    void cancel();
    bool cancel_requested() const { return cancel_.requested(); }
    // True while a step that is never interrupted (an eFuse burn) runs.
    bool in_uninterruptible_step() const { return cancel_.in_uninterruptible_step(); }

    // How a plan that burns eFuses is confirmed: `ask` runs on the thread of
    // `gui` (it may show a dialog) while the worker waits for its answer, or
    // for a cancel, which counts as no. Without it, nothing is asked.
    using AskFn = std::function<bool(const Plan& plan)>;
    void confirm_with(QObject* gui, AskFn ask);

    // How the run ended, in full; read it once the run has ended.
    const OperationResult& result() const { return result_; }

  signals:
    void log_signal(const QString& line);
    void progress_signal(const skarvel::ProgressSnapshot& progress);
    void finished_signal(bool success, const QString& message);

  protected:
    void run() override;

  private:
    bool confirm(const Plan& plan);

    CancelToken cancel_;
    OperationResult result_;
    QPointer<QObject> gui_;
    AskFn ask_;
};

}  // namespace skarvel

Q_DECLARE_METATYPE(skarvel::ProgressSnapshot)
