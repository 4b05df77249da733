#pragma once

#include <QString>
#include <QThread>

#include "core/cancel_token.h"
#include "core/operations/operation_params.h"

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

    // Emits log_signal with "[HH:MM:SS] {message}". Any thread may call it.
    void log(const QString& message);

    // Asks the operation to stop: the running tool is killed and no further
    // step starts, but an eFuse burn in progress always finishes first.
    void cancel();
    bool cancel_requested() const { return cancel_.requested(); }
    // True while a step that is never interrupted (an eFuse burn) runs.
    bool in_uninterruptible_step() const { return cancel_.in_uninterruptible_step(); }

  signals:
    void log_signal(const QString& line);
    void finished_signal(bool success, const QString& message);

  protected:
    void run() override;

  private:
    CancelToken cancel_;
};

}  // namespace skarvel
